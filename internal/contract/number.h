// Number grammar, range test and double formatting shared by the readers,
// the value model and the writer.
#pragma once

#include <string>

namespace fernlight::contract {

// Matches -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at p, each optional
// part taken when it fits; returns the end of the match, or p when there is
// none (no digit where one must be).
const char* MatchNumber(const char* p, const char* end);

// Whether the matched number text would become infinite as an IEEE double.
bool NumberOverflows(const char* p, const char* end);

// The shortest text that reads back as d: exponent form only below 1e-6 or
// from 1e21 on, its exponent without a leading zero (1e-7, 1e+21).
void AppendDouble(std::string& out, double d);

}  // namespace fernlight::contract
