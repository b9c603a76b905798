#include "internal/screen/types.h"

namespace fernlight::screen {

const base::Error ErrTimeout = base::NewError("no new frame");
const base::Error ErrAccessLost = base::NewError("desktop duplication access lost");
const base::Error ErrSecureDesktop = base::NewError("secure desktop is active");
const base::Error ErrNoMonitor = base::NewError("no monitor to capture");

}  // namespace fernlight::screen
