#include "internal/contract/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace fernlight::contract {

namespace {

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace

const char* MatchNumber(const char* p, const char* end) {
  const char* s = p;
  if (s < end && *s == '-') ++s;
  if (s == end || !isDigit(*s)) return p;
  if (*s == '0') {
    ++s;
  } else {
    while (s < end && isDigit(*s)) ++s;
  }
  if (s + 1 < end && *s == '.' && isDigit(s[1])) {
    s += 2;
    while (s < end && isDigit(*s)) ++s;
  }
  if (s < end && (*s == 'e' || *s == 'E')) {
    const char* e = s + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && isDigit(*e)) {
      while (e < end && isDigit(*e)) ++e;
      s = e;
    }
  }
  return s;
}

bool NumberOverflows(const char* p, const char* end) {
  // The value is 0.d1d2... x 10^mag with d1 the first non-zero digit, so it lies
  // in [10^(mag-1), 10^mag). Doubles end near 1.8e308: mag <= 308 is always
  // finite, mag >= 310 always infinite, and only mag == 309 needs converting.
  const char* s = p;
  if (*s == '-') ++s;
  std::int64_t mag = 0;
  bool nonZero = false;
  const char* intStart = s;
  while (s < end && isDigit(*s)) ++s;
  for (const char* q = intStart; q < s; ++q) {
    if (*q != '0') {
      nonZero = true;
      mag = s - q;
      break;
    }
  }
  if (s < end && *s == '.') {
    const char* fracStart = ++s;
    while (s < end && isDigit(*s)) ++s;
    if (!nonZero) {
      for (const char* q = fracStart; q < s; ++q) {
        if (*q != '0') {
          nonZero = true;
          mag = -(q - fracStart);
          break;
        }
      }
    }
  }
  if (!nonZero) return false;  // zero, whatever the exponent
  std::int64_t exp = 0;
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    for (; s < end; ++s) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*s - '0');
    }
    if (neg) exp = -exp;
  }
  mag += exp;
  if (mag <= 308) return false;
  if (mag >= 310) return true;
  double d = 0;
  auto r = std::from_chars(p, end, d);
  return r.ec == std::errc::result_out_of_range || std::isinf(d);
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, expForm ? std::chars_format::scientific : std::chars_format::fixed);
  char* e = r.ptr;
  if (expForm) {
    // e-07 -> e-7, as encoding/json writes it.
    const std::size_t n = e - buf;
    if (n >= 4 && e[-4] == 'e' && e[-3] == '-' && e[-2] == '0') {
      e[-2] = e[-1];
      --e;
    }
  }
  out.append(buf, e);
}

}  // namespace fernlight::contract
