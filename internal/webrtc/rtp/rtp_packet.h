// RTP packets (RFC 3550) with header extensions (RFC 8285): a header we fill in and
// write into a caller's buffer for every outgoing packet, and a read-only view of a
// received packet that points into the caller's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::webrtc {

inline constexpr std::size_t kRtpFixedHeaderSize = 12;
inline constexpr std::size_t kRtpMaxCsrcs = 15;
// The profile words of the two extension forms (RFC 8285 sections 4.2 and 4.3); the
// two-byte form's low four bits are application bits.
inline constexpr std::uint16_t kRtpOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kRtpTwoByteProfile = 0x1000;

// Up to 15 contributing sources, stored inline.
class CsrcList {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint32_t operator[](std::size_t i) const { return ids_[i]; }
  const std::uint32_t* begin() const { return ids_.data(); }
  const std::uint32_t* end() const { return ids_.data() + count_; }
  // False when the list is full.
  bool push_back(std::uint32_t id);
  void clear() { count_ = 0; }
  friend bool operator==(const CsrcList& a, const CsrcList& b);

 private:
  std::array<std::uint32_t, kRtpMaxCsrcs> ids_{};
  std::uint8_t count_ = 0;
};

// The header extension elements of a packet we send, stored inline so that building
// a packet allocates nothing. It is written in the one-byte form when every id is 1
// to 14 and every value 1 to 16 bytes long, else in the two-byte form.
class RtpExtensions {
 public:
  static constexpr std::size_t kMaxElements = 16;
  static constexpr std::size_t kMaxDataBytes = 255;

  // Sets (or replaces) the value for id. Ids run from 1 to 255, values up to 255
  // bytes; the one-byte form additionally needs 1 to 14 and 1 to 16 bytes.
  base::Result<void> Set(std::uint8_t id, std::span<const std::uint8_t> value);
  std::optional<std::span<const std::uint8_t>> Get(std::uint8_t id) const;
  bool Remove(std::uint8_t id);
  void Clear();
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The transport-wide sequence number: two bytes, network order.
  base::Result<void> SetTransportSequence(std::uint8_t id, std::uint16_t seq);
  std::optional<std::uint16_t> TransportSequence(std::uint8_t id) const;
  // The media identification (sdes:mid) as its text.
  base::Result<void> SetMid(std::uint8_t id, std::string_view mid);
  std::optional<std::string_view> Mid(std::uint8_t id) const;

  bool OneByteForm() const;
  // Bytes of the whole extension block: the 4-byte profile/length word and the
  // elements, padded to a multiple of 4; 0 without elements.
  std::size_t BlockSize() const;
  // Writes the block (BlockSize() bytes) to out.
  void WriteBlock(std::uint8_t* out) const;

  friend bool operator==(const RtpExtensions& a, const RtpExtensions& b);

 private:
  struct Element {
    std::uint8_t id;
    std::uint8_t offset;
    std::uint8_t length;
  };
  std::array<Element, kMaxElements> elements_{};
  std::array<std::uint8_t, kMaxDataBytes> data_{};
  std::uint8_t count_ = 0;
  std::uint8_t used_ = 0;
};

// What we put into an outgoing packet's header.
struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 0 to 127
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  CsrcList csrcs;
  RtpExtensions extensions;
  // Padding bytes after the payload, the count byte included (0: no padding).
  std::uint8_t padding = 0;

  // Header bytes: the fixed part, the CSRCs and the extension block.
  std::size_t Size() const;
};

// Writes header, payload and padding into out and returns the packet's size. Fails,
// writing nothing, when out is too small or the payload type is above 127.
base::Result<std::size_t> WriteRtp(const RtpHeader& header, std::span<const std::uint8_t> payload,
                                   std::span<std::uint8_t> out);
// The same into a new buffer, for tests and rare packets.
base::Result<std::vector<std::uint8_t>> BuildRtp(const RtpHeader& header, std::span<const std::uint8_t> payload);

// A received packet, pointing into the bytes it was parsed from.
struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  CsrcList csrcs;
  bool has_extension = false;
  std::uint16_t extension_profile = 0;
  std::span<const std::uint8_t> extension_data;  // the elements, without the 4-byte word
  std::span<const std::uint8_t> payload;
  std::uint8_t padding = 0;  // padding bytes, the count byte included

  // An element's value: found only in the one- and two-byte forms. A repeated id
  // gives its first value.
  std::optional<std::span<const std::uint8_t>> Extension(std::uint8_t id) const;
  std::optional<std::uint16_t> TransportSequence(std::uint8_t id) const;
  std::optional<std::string_view> Mid(std::uint8_t id) const;
};

// Reads one RTP packet. Truncated or inconsistent packets (wrong version, CSRCs or
// extension past the end, malformed extension elements, padding longer than the
// packet) are refused with an error that says which.
base::Result<RtpPacket> ParseRtp(std::span<const std::uint8_t> packet);

}  // namespace fernlight::webrtc
