#include "internal/screen/h264/h264_choice.h"

namespace fernlight::screen {

base::Result<std::unique_ptr<Encoder>> NewVideoEncoder(const EncoderRequest& req) {
  if (req.Width <= 0 || req.Height <= 0) return base::Fail(base::NewError("encoder needs a size"));
  return base::Fail(base::NewError("no H.264 encoder on this system"));
}

}  // namespace fernlight::screen
