// The desktop window exists only on Windows; elsewhere start-up gets this error.
#include "cmd/kt-fernlight/main_window/main_window.h"

namespace fernlight::app {

base::Result<std::shared_ptr<uiSurface>> newPlatformSurface(base::Logger, UIOptions) {
  return base::Fail(base::NewError("the desktop window needs Windows"));
}

base::Result<std::shared_ptr<UI>> newPlatformUI(base::Logger, UIOptions) {
  return base::Fail(base::NewError("the desktop window needs Windows"));
}

}  // namespace fernlight::app
