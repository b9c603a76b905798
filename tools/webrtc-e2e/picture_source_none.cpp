#include "tools/webrtc-e2e/picture_source.h"

namespace fernlight::e2e {

base::Result<std::unique_ptr<PictureSource>> LiveSource(int, int, int, int, bool) {
  return base::Fail(base::NewError("this build has no live encoder: give a recording with --recorded"));
}

}  // namespace fernlight::e2e
