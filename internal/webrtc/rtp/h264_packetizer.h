// H.264 over RTP in packetization mode 1 (RFC 6184): an Annex B access unit becomes
// single NAL unit packets, STAP-A aggregates of small NAL units and FU-A fragments of
// large ones. The depacketiser reverses it, for tests and test peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::webrtc {

// The payload limit of one RTP packet's H.264 payload.
inline constexpr std::size_t kH264MaxPayload = 1200;

inline constexpr std::uint8_t kH264NalAccessUnitDelimiter = 9;
inline constexpr std::uint8_t kH264NalStapA = 24;
inline constexpr std::uint8_t kH264NalFuA = 28;

// The NAL units of an Annex B byte stream, without start codes and without the
// trailing zero bytes before the next start code. Bytes before the first start code
// belong to no NAL unit and are dropped; empty NAL units are skipped. The spans point
// into stream.
void SplitAnnexB(std::span<const std::uint8_t> stream, std::vector<std::span<const std::uint8_t>>& nal_units);
std::vector<std::span<const std::uint8_t>> SplitAnnexB(std::span<const std::uint8_t> stream);

// Keeps its scratch buffers between access units, so that packetising allocates only
// while they grow. Not thread-safe: one per track, under the track's lock.
class H264Packetizer {
 public:
  // max_payload is the largest payload of one packet; below 3 bytes (where FU-A
  // cannot carry data) it is taken as 3.
  explicit H264Packetizer(std::size_t max_payload = kH264MaxPayload);

  std::size_t MaxPayload() const { return max_payload_; }

  // Calls emit(std::span<const std::uint8_t> payload, bool last) for each RTP payload
  // of the access unit, in order; last is set on the access unit's final payload, whose
  // packet the caller marks. The span is valid only during the call. Access unit
  // delimiters are dropped. An access unit without NAL units emits nothing.
  template <class Emit>
  void Packetize(std::span<const std::uint8_t> access_unit, Emit&& emit) {
    using E = std::remove_reference_t<Emit>;
    packetize(access_unit, &emit, [](void* ctx, std::span<const std::uint8_t> payload, bool last) {
      (*static_cast<E*>(ctx))(payload, last);
    });
  }
  // The payloads in new buffers.
  std::vector<std::vector<std::uint8_t>> Packetize(std::span<const std::uint8_t> access_unit);

 private:
  using EmitFn = void (*)(void*, std::span<const std::uint8_t>, bool);
  void packetize(std::span<const std::uint8_t> access_unit, void* ctx, EmitFn emit);

  std::size_t max_payload_;
  std::vector<std::span<const std::uint8_t>> nal_units_;
  std::vector<std::uint8_t> scratch_;
};

// Rebuilds the NAL units of one access unit from its RTP payloads in order (single NAL
// unit packets, STAP-A and FU-A). Refuses malformed aggregates, fragments out of order
// or a fragment left open at the end.
base::Result<std::vector<std::vector<std::uint8_t>>> DepacketizeH264(
    std::span<const std::vector<std::uint8_t>> payloads);

// NAL units as an Annex B stream with 4-byte start codes.
std::vector<std::uint8_t> JoinAnnexB(std::span<const std::vector<std::uint8_t>> nal_units);

}  // namespace fernlight::webrtc
