// Secure random bytes for what a peer must not guess: ICE credentials and
// tie-breakers, STUN transaction ids, certificate serials, RTP stream numbers.
//
// A failing generator ends the process (with a line on stderr) rather than
// returning an error: an id that an off-path attacker could guess must never go
// out, no caller has anything sound to do instead, and an error return would
// tempt a caller to carry on with whatever the buffer held. Go's crypto/rand
// takes the same stance.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>

namespace fernlight::base {

// Fills n bytes at out from OpenSSL's generator; never returns on failure.
void SecureRandom(void* out, std::size_t n);

// A value of random bits, for the integer ids of a protocol.
template <class T>
requires std::is_trivially_copyable_v<T> T SecureRandomValue() {
  T v{};
  SecureRandom(&v, sizeof v);
  return v;
}

// The policy on its own, for tests: fills n bytes at out through source, which
// fills what it is given and returns false when it cannot (then: the text and
// std::abort()).
using RandomSource = std::function<bool(unsigned char* out, int n, std::string* why)>;
void SecureRandomFrom(const RandomSource& source, void* out, std::size_t n);

}  // namespace fernlight::base
