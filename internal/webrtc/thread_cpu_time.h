// The processor time the calling thread has used, for the SRTP benchmark.
#pragma once

#include "internal/base/clock.h"

namespace fernlight::webrtc {

// User plus kernel time of the calling thread so far; 0 when it cannot be read.
base::Duration ThreadCPUTime();

}  // namespace fernlight::webrtc
