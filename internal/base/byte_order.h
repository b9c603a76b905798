// Network-order (big-endian) reads and writes of the wire formats: STUN, RTP and
// RTCP, the data channel's messages, SCTP's headers, PNG chunks. Callers check the
// bounds first; these only move bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fernlight::base::byteorder {

inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{Get32(b, at)} << 32 | Get32(b, at + 4);
}

inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A value between the host's order and the network's (the same swap either way),
// for the fields of a system structure that are kept in network order.
inline constexpr std::uint16_t NetOrder16(std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}
inline constexpr std::uint32_t NetOrder32(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

inline void Append8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void Append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void Append24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Append16(out, static_cast<std::uint16_t>(v >> 16));
  Append16(out, static_cast<std::uint16_t>(v));
}
inline void Append64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  Append32(out, static_cast<std::uint32_t>(v >> 32));
  Append32(out, static_cast<std::uint32_t>(v));
}

}  // namespace fernlight::base::byteorder
