// There is no native chat window off Windows; the model's tests use fakes.
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

base::Result<std::shared_ptr<surface>> openNative(const std::shared_ptr<window>&) {
  return base::Fail(base::NewError("no native chat window on this system"));
}

}  // namespace fernlight::chatwin
