// Windows icon handles made from the program's icon.
#pragma once

#include <windows.h>

#include "internal/base/error.h"

// The system's LoadIcon macro would rename the function below; the system's own
// is still there as LoadIconW.
#undef LoadIcon

namespace fernlight::brand {

// An icon of size by size pixels from the best picture of ICO(), made anew on
// every call and never destroyed (it lives as long as the process).
base::Result<HICON> LoadIcon(int size);

}  // namespace fernlight::brand
