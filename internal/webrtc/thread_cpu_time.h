// The processor time the calling thread, or the whole process, has used, for the
// SRTP benchmark.
#pragma once

#include "internal/base/clock.h"

namespace fernlight::webrtc {

// User plus kernel time of the calling thread so far; 0 when it cannot be read.
base::Duration ThreadCPUTime();
// User plus kernel time of all the process's threads so far; 0 when it cannot be read.
base::Duration ProcessCPUTime();

}  // namespace fernlight::webrtc
