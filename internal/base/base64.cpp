#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace fernlight::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// The two characters of every 12 bits, so that three bytes take two lookups
// rather than four: a file chunk of tens of kilobytes is encoded per message.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairTable();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    const auto& hi = kPairs[v >> 12];
    const auto& lo = kPairs[v & 0xFFF];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (rest == 2 ? std::uint32_t(p[i + 1]) << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  if (s.empty()) return std::string();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t last = s.size() - 4;
  const int pad = p[last + 3] == '=' ? (p[last + 2] == '=' ? 2 : 1) : 0;
  std::string out(s.size() / 4 * 3 - std::size_t(pad), '\0');
  char* o = out.data();
  // A character outside the alphabet reads as -1: the groups are judged
  // together once at the end.
  int bad = 0;
  for (std::size_t i = 0; i < last; i += 4, o += 3) {
    const int a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    bad |= a | b | c | d;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = char(v >> 16);
    o[1] = char(v >> 8);
    o[2] = char(v);
  }
  if (bad < 0) return std::nullopt;
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (k >= 4 - pad) {
      v <<= 6;
      continue;
    }
    const int d = kDecode[p[last + k]];
    if (d < 0) return std::nullopt;
    v = (v << 6) | std::uint32_t(d);
  }
  // Bits past the last full byte must be zero.
  if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  o[0] = char(v >> 16);
  if (pad < 2) o[1] = char(v >> 8);
  if (pad < 1) o[2] = char(v);
  return out;
}

}  // namespace fernlight::base
