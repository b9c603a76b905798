// What the pixel tests that compare the instruction-set levels share.
#pragma once

#include "internal/screen/pixels/simd.h"

namespace fernlight::screen {

inline constexpr SimdLevel kLevels[] = {SimdLevel::Scalar, SimdLevel::SSE2, SimdLevel::AVX2};

// Runs its scope at one level, then puts the best one back.
struct SimdGuard {
  explicit SimdGuard(SimdLevel l) { SetSimdForTesting(l); }
  ~SimdGuard() { SetSimdForTesting(BestSimd()); }
  SimdGuard(const SimdGuard&) = delete;
  SimdGuard& operator=(const SimdGuard&) = delete;
};

}  // namespace fernlight::screen
