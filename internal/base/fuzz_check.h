#pragma once

// For the fuzz targets: an invariant that does not hold ends the run, naming
// itself and the input that broke it, so libFuzzer keeps that input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/base/text.h"

namespace fernlight::base {

[[noreturn]] inline void InvariantBroken(const char* what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n", what, Quote(input).c_str());
  std::abort();
}

}  // namespace fernlight::base
