// RTCP (RFC 3550) with the feedback messages a browser sends a sender (RFC 4585,
// RFC 5104, REMB and transport-wide feedback): parsing of compound and reduced-size
// (RFC 5506) datagrams, builders for what we send and what tests send us, and the
// NTP time of sender reports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::webrtc {

inline constexpr std::uint8_t kRtcpSenderReport = 200;
inline constexpr std::uint8_t kRtcpReceiverReport = 201;
inline constexpr std::uint8_t kRtcpSourceDescription = 202;
inline constexpr std::uint8_t kRtcpGoodbye = 203;
inline constexpr std::uint8_t kRtcpApp = 204;
inline constexpr std::uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kRtcpPayloadFeedback = 206;    // PSFB

inline constexpr std::uint8_t kSdesCname = 1;

// One reception report block.
struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;      // fixed point, /256
  std::int32_t cumulative_lost = 0;    // 24-bit signed
  std::uint32_t highest_sequence = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;
  std::uint32_t lsr = 0;   // middle 32 bits of the last sender report's NTP time
  std::uint32_t dlsr = 0;  // delay since that report, 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SdesItem {
  std::uint8_t type = 0;  // kSdesCname, ...
  std::string text;
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};
struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// Generic NACK (RTPFB 1): each item names a lost packet and a bitmask of the 16 after it.
struct NackItem {
  std::uint16_t pid = 0;
  std::uint16_t blp = 0;
  friend bool operator==(const NackItem&, const NackItem&) = default;
};
struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackItem> items;
  // The sequence numbers reported lost, in the order of the items.
  std::vector<std::uint16_t> Lost() const;
  friend bool operator==(const GenericNack&, const GenericNack&) = default;
};

// Transport-wide congestion-control feedback (RTPFB 15).
enum class PacketStatus : std::uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2 };
struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in units of 64 ms
  std::uint8_t feedback_count = 0;
  // One status per packet from base_sequence on; its size is the packet status count.
  std::vector<PacketStatus> statuses;
  // Receive deltas in units of 250 µs, one per received packet in order: 0 to 255 for
  // a small delta, -32768 to 32767 for a large one.
  std::vector<std::int32_t> deltas;
  friend bool operator==(const TransportFeedback&, const TransportFeedback&) = default;
};

// Picture loss indication (PSFB 1).
struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

// Full intra request (PSFB 4).
struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence = 0;
  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};
struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;  // 0 by the rules; the targets are the entries
  std::vector<FirEntry> entries;
  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

// Receiver estimated maximum bitrate (PSFB 15 with "REMB").
struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  // Bits per second: the mantissa shifted by the exponent, saturated at the largest
  // 64-bit value. Written with the largest exponent-mantissa pair not above it.
  std::uint64_t bitrate = 0;
  std::vector<std::uint32_t> ssrcs;
  friend bool operator==(const Remb&, const Remb&) = default;
};

// A packet of a type or format not read here (APP among them), kept as it came.
struct OtherRtcp {
  std::uint8_t type = 0;
  std::uint8_t count = 0;          // the header's 5-bit count or format field
  std::vector<std::uint8_t> body;  // after the 4-byte header, padding removed
  friend bool operator==(const OtherRtcp&, const OtherRtcp&) = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, GenericNack,
                                TransportFeedback, PictureLossIndication, FullIntraRequest, Remb, OtherRtcp>;

// Reads every packet of an RTCP datagram, compound or reduced-size, in order. A
// malformed packet gives an error in its place and the next packet is read; a length
// that runs past the datagram gives an error and ends the list.
std::vector<base::Result<RtcpPacket>> ParseRtcp(std::span<const std::uint8_t> datagram);

// Appends the packet's wire form. Refuses what the format cannot carry (more than 31
// report blocks, chunks or sources, texts over 255 bytes, an empty NACK or FIR,
// transport feedback whose deltas do not match its statuses).
base::Result<void> AppendRtcp(std::vector<std::uint8_t>& out, const RtcpPacket& packet);
// A compound datagram of these packets.
base::Result<std::vector<std::uint8_t>> BuildRtcp(std::span<const RtcpPacket> packets);

// A sender report followed by an SDES chunk with our CNAME, the compound we send.
base::Result<std::vector<std::uint8_t>> BuildSenderReport(const SenderReport& report, std::string_view cname);
base::Result<std::vector<std::uint8_t>> BuildReceiverReport(const ReceiverReport& report);
std::vector<std::uint8_t> BuildPli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
std::vector<std::uint8_t> BuildFir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence);
base::Result<std::vector<std::uint8_t>> BuildRemb(std::uint32_t sender_ssrc, std::uint64_t bitrate,
                                                  std::span<const std::uint32_t> ssrcs);
// Packs the lost sequence numbers into NACK items (each one names a packet and the
// 16 after it).
base::Result<std::vector<std::uint8_t>> BuildNack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                                  std::span<const std::uint16_t> lost);

// The 64-bit NTP time of t: seconds since 1900 in the upper half, the fraction of
// the second (nanoseconds × 2^32 / 10^9, truncated) in the lower.
std::uint64_t NTPTime(base::SysTime t);
// Its middle 32 bits, the form of LSR and DLSR.
std::uint32_t CompactNTP(std::uint64_t ntp);
// The round-trip time that a reception report's LSR and DLSR give at wall time
// now (RFC 3550 section 6.4.1): none without a sender report (LSR 0) or when the
// result is negative. now must come from the clock whose time our sender reports
// carry.
std::optional<base::Duration> ReportRoundTrip(base::SysTime now, std::uint32_t lsr, std::uint32_t dlsr);

}  // namespace fernlight::webrtc
