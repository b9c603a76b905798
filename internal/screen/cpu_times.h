// The processor time the process has used, for the capture loop's governor.
#pragma once

#include "internal/base/clock.h"

namespace fernlight::screen {

// Kernel plus user time of all the process's threads so far; 0 when it cannot
// be read.
base::Duration ProcessCPUTime();

}  // namespace fernlight::screen
