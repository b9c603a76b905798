// Which vector instructions the pixel code uses. The best level this processor
// offers is picked once at run time, so one binary serves every computer; every
// level gives the same bytes.
#pragma once

namespace fernlight::screen {

enum class SimdLevel { Scalar, SSE2, AVX2 };

// The best level this processor runs.
SimdLevel BestSimd();
// The level in use: BestSimd() unless a test chose another.
SimdLevel ActiveSimd();
// For tests that compare the levels; a level above BestSimd() is lowered to it.
void SetSimdForTesting(SimdLevel level);

}  // namespace fernlight::screen
