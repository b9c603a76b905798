#include "internal/screen/pixels/simd.h"

#include <algorithm>
#include <atomic>

namespace fernlight::screen {

namespace {
SimdLevel detect() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return SimdLevel::AVX2;
  return SimdLevel::SSE2;
#else
  return SimdLevel::Scalar;
#endif
}

std::atomic<int>& active() {
  static std::atomic<int> level{static_cast<int>(BestSimd())};
  return level;
}
}  // namespace

SimdLevel BestSimd() {
  static const SimdLevel best = detect();
  return best;
}

SimdLevel ActiveSimd() { return static_cast<SimdLevel>(active().load(std::memory_order_relaxed)); }

void SetSimdForTesting(SimdLevel level) {
  active().store(std::min(static_cast<int>(level), static_cast<int>(BestSimd())), std::memory_order_relaxed);
}

}  // namespace fernlight::screen
