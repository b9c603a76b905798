#include "internal/webrtc/rtp/rtcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/byte_order.h"

namespace fernlight::webrtc {

using namespace base::byteorder;
using Bytes = std::span<const std::uint8_t>;

namespace {

constexpr std::size_t kReportBlockSize = 24;
constexpr std::uint8_t kFmtNack = 1;
constexpr std::uint8_t kFmtTransportWide = 15;
constexpr std::uint8_t kFmtPli = 1;
constexpr std::uint8_t kFmtFir = 4;
constexpr std::uint8_t kFmtAfb = 15;

std::string typeName(std::uint8_t type, std::uint8_t count) {
  switch (type) {
    case kRtcpSenderReport: return "SR";
    case kRtcpReceiverReport: return "RR";
    case kRtcpSourceDescription: return "SDES";
    case kRtcpGoodbye: return "BYE";
    case kRtcpApp: return "APP";
    case kRtcpTransportFeedback: return fmt::format("RTPFB {}", count);
    case kRtcpPayloadFeedback: return fmt::format("PSFB {}", count);
    default: return fmt::format("type {}", type);
  }
}

// Reads one packet's body; errors name what is wrong, the caller adds which packet.
class Reader {
 public:
  Reader(std::uint8_t type, std::uint8_t count, Bytes body) : type_(type), count_(count), b_(body) {}

  base::Result<RtcpPacket> Read() {
    switch (type_) {
      case kRtcpSenderReport: return senderReport();
      case kRtcpReceiverReport: return receiverReport();
      case kRtcpSourceDescription: return sourceDescription();
      case kRtcpGoodbye: return goodbye();
      case kRtcpTransportFeedback:
        if (count_ == kFmtNack) return nack();
        if (count_ == kFmtTransportWide) return transportFeedback();
        break;
      case kRtcpPayloadFeedback:
        if (count_ == kFmtPli) return pli();
        if (count_ == kFmtFir) return fir();
        if (count_ == kFmtAfb && b_.size() >= 12 && b_[8] == 'R' && b_[9] == 'E' && b_[10] == 'M' && b_[11] == 'B') {
          return remb();
        }
        break;
      default: break;
    }
    return OtherRtcp{type_, count_, std::vector<std::uint8_t>(b_.begin(), b_.end())};
  }

 private:
  static base::Error fault(std::string text) { return base::NewError(std::move(text)); }

  base::Result<void> need(std::size_t at, std::size_t n, std::string_view what) const {
    if (at > b_.size() || n > b_.size() - at) {
      return base::Fail(fault(fmt::format("{} needs {} bytes at offset {} of a {}-byte body", what, n, at, b_.size())));
    }
    return {};
  }

  ReportBlock block(std::size_t at) const {
    ReportBlock r;
    r.ssrc = Get32(b_, at);
    r.fraction_lost = b_[at + 4];
    const std::uint32_t lost = Get24(b_, at + 5);
    r.cumulative_lost =
        (lost & 0x800000) ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
    r.highest_sequence = Get32(b_, at + 8);
    r.jitter = Get32(b_, at + 12);
    r.lsr = Get32(b_, at + 16);
    r.dlsr = Get32(b_, at + 20);
    return r;
  }

  base::Result<std::vector<ReportBlock>> blocks(std::size_t at) const {
    if (auto ok = need(at, count_ * kReportBlockSize, fmt::format("{} report blocks", count_)); !ok) {
      return base::Fail(ok.error());
    }
    std::vector<ReportBlock> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(block(at + i * kReportBlockSize));
    return out;
  }

  base::Result<RtcpPacket> senderReport() const {
    if (auto ok = need(0, 24, "the sender information"); !ok) return base::Fail(ok.error());
    SenderReport sr;
    sr.ssrc = Get32(b_, 0);
    sr.ntp_time = Get64(b_, 4);
    sr.rtp_timestamp = Get32(b_, 12);
    sr.packet_count = Get32(b_, 16);
    sr.octet_count = Get32(b_, 20);
    auto r = blocks(24);
    if (!r) return base::Fail(r.error());
    sr.reports = std::move(*r);
    return sr;
  }

  base::Result<RtcpPacket> receiverReport() const {
    if (auto ok = need(0, 4, "the reporter's SSRC"); !ok) return base::Fail(ok.error());
    ReceiverReport rr;
    rr.ssrc = Get32(b_, 0);
    auto r = blocks(4);
    if (!r) return base::Fail(r.error());
    rr.reports = std::move(*r);
    return rr;
  }

  base::Result<RtcpPacket> sourceDescription() const {
    SourceDescription sdes;
    std::size_t at = 0;
    for (std::size_t c = 0; c < count_; ++c) {
      if (auto ok = need(at, 4, fmt::format("SDES chunk {}", c)); !ok) return base::Fail(ok.error());
      SdesChunk chunk;
      chunk.ssrc = Get32(b_, at);
      at += 4;
      for (;;) {
        if (at >= b_.size()) return base::Fail(fault(fmt::format("SDES chunk {} has no end item", c)));
        const std::uint8_t type = b_[at];
        if (type == 0) {
          // The end item, then zeros up to the next 32-bit boundary.
          at = (at + 4) / 4 * 4;
          break;
        }
        if (auto ok = need(at + 1, 1, fmt::format("SDES chunk {}'s item length", c)); !ok)
          return base::Fail(ok.error());
        const std::size_t len = b_[at + 1];
        if (auto ok = need(at + 2, len, fmt::format("SDES chunk {}'s item of type {}", c, type)); !ok) {
          return base::Fail(ok.error());
        }
        chunk.items.push_back(SdesItem{type, std::string(reinterpret_cast<const char*>(b_.data() + at + 2), len)});
        at += 2 + len;
      }
      sdes.chunks.push_back(std::move(chunk));
    }
    return sdes;
  }

  base::Result<RtcpPacket> goodbye() const {
    if (auto ok = need(0, 4 * std::size_t{count_}, fmt::format("{} sources", count_)); !ok)
      return base::Fail(ok.error());
    Goodbye bye;
    for (std::size_t i = 0; i < count_; ++i) bye.ssrcs.push_back(Get32(b_, 4 * i));
    const std::size_t at = 4 * std::size_t{count_};
    if (at < b_.size()) {
      const std::size_t len = b_[at];
      if (auto ok = need(at + 1, len, "the reason"); !ok) return base::Fail(ok.error());
      bye.reason.assign(reinterpret_cast<const char*>(b_.data() + at + 1), len);
    }
    return bye;
  }

  base::Result<void> feedbackHeader() const { return need(0, 8, "the feedback SSRCs"); }

  base::Result<RtcpPacket> nack() const {
    if (auto ok = feedbackHeader(); !ok) return base::Fail(ok.error());
    GenericNack n;
    n.sender_ssrc = Get32(b_, 0);
    n.media_ssrc = Get32(b_, 4);
    if (b_.size() < 12) return base::Fail(fault("generic NACK without items"));
    for (std::size_t at = 8; at + 4 <= b_.size(); at += 4)
      n.items.push_back(NackItem{Get16(b_, at), Get16(b_, at + 2)});
    return n;
  }

  base::Result<RtcpPacket> transportFeedback() const {
    if (auto ok = need(0, 16, "the transport feedback header"); !ok) return base::Fail(ok.error());
    TransportFeedback f;
    f.sender_ssrc = Get32(b_, 0);
    f.media_ssrc = Get32(b_, 4);
    f.base_sequence = Get16(b_, 8);
    const std::size_t count = Get16(b_, 10);
    const std::uint32_t ref = Get24(b_, 12);
    f.reference_time = (ref & 0x800000) ? static_cast<std::int32_t>(ref) - 0x1000000 : static_cast<std::int32_t>(ref);
    f.feedback_count = b_[15];
    f.statuses.reserve(count);
    std::size_t at = 16;
    std::size_t received = 0;
    auto add = [&](unsigned symbol) -> base::Result<void> {
      if (symbol == 3)
        return base::Fail(fault(fmt::format("transport feedback chunk at offset {} uses the reserved status", at)));
      f.statuses.push_back(static_cast<PacketStatus>(symbol));
      if (symbol != 0) ++received;
      return {};
    };
    while (f.statuses.size() < count) {
      if (auto ok = need(at, 2, fmt::format("the status chunks of {} packets", count)); !ok)
        return base::Fail(ok.error());
      const std::uint16_t chunk = Get16(b_, at);
      if ((chunk & 0x8000) == 0) {
        const unsigned symbol = chunk >> 13 & 3;
        const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, count - f.statuses.size());
        if (run > 0 && symbol == 3)
          return base::Fail(fault(fmt::format("transport feedback run at offset {} uses the reserved status", at)));
        f.statuses.insert(f.statuses.end(), run, static_cast<PacketStatus>(symbol));
        if (symbol != 0) received += run;
      } else if ((chunk & 0x4000) == 0) {
        for (int i = 13; i >= 0 && f.statuses.size() < count; --i) (void)add(chunk >> i & 1);
      } else {
        for (int i = 12; i >= 0 && f.statuses.size() < count; i -= 2) {
          if (auto ok = add(chunk >> i & 3); !ok) return base::Fail(ok.error());
        }
      }
      at += 2;
    }
    f.deltas.reserve(received);
    for (PacketStatus s : f.statuses) {
      if (s == PacketStatus::kSmallDelta) {
        if (auto ok = need(at, 1, "a small receive delta"); !ok) return base::Fail(ok.error());
        f.deltas.push_back(b_[at]);
        at += 1;
      } else if (s == PacketStatus::kLargeDelta) {
        if (auto ok = need(at, 2, "a large receive delta"); !ok) return base::Fail(ok.error());
        f.deltas.push_back(static_cast<std::int16_t>(Get16(b_, at)));
        at += 2;
      }
    }
    return f;
  }

  base::Result<RtcpPacket> pli() const {
    if (auto ok = feedbackHeader(); !ok) return base::Fail(ok.error());
    return PictureLossIndication{Get32(b_, 0), Get32(b_, 4)};
  }

  base::Result<RtcpPacket> fir() const {
    if (auto ok = feedbackHeader(); !ok) return base::Fail(ok.error());
    FullIntraRequest r;
    r.sender_ssrc = Get32(b_, 0);
    r.media_ssrc = Get32(b_, 4);
    if (b_.size() < 16) return base::Fail(fault("full intra request without entries"));
    for (std::size_t at = 8; at + 8 <= b_.size(); at += 8) r.entries.push_back(FirEntry{Get32(b_, at), b_[at + 4]});
    return r;
  }

  base::Result<RtcpPacket> remb() const {
    if (auto ok = need(0, 16, "the REMB header"); !ok) return base::Fail(ok.error());
    Remb r;
    r.sender_ssrc = Get32(b_, 0);
    r.media_ssrc = Get32(b_, 4);
    const std::size_t n = b_[12];
    const unsigned exponent = b_[13] >> 2;
    const std::uint64_t mantissa = Get24(b_, 13) & 0x3FFFF;
    r.bitrate = mantissa > (std::numeric_limits<std::uint64_t>::max() >> exponent)
                    ? std::numeric_limits<std::uint64_t>::max()
                    : mantissa << exponent;
    if (auto ok = need(16, 4 * n, fmt::format("{} REMB sources", n)); !ok) return base::Fail(ok.error());
    for (std::size_t i = 0; i < n; ++i) r.ssrcs.push_back(Get32(b_, 16 + 4 * i));
    return r;
  }

  std::uint8_t type_;
  std::uint8_t count_;
  Bytes b_;
};

base::Result<RtcpPacket> parseOne(Bytes p, std::size_t index) {
  const std::uint8_t count = p[0] & 0x1F;
  const std::uint8_t type = p[1];
  auto fail = [&](const std::string& text) {
    return base::Fail(base::NewError(fmt::format("rtcp: packet {} ({}): {}", index, typeName(type, count), text)));
  };
  if (p[0] >> 6 != 2) return fail(fmt::format("version {}, want 2", p[0] >> 6));
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    const std::size_t pad = p.back();
    if (pad == 0 || pad > p.size() - 4)
      return fail(fmt::format("padding of {} bytes in a {}-byte packet", pad, p.size()));
    end -= pad;
  }
  auto r = Reader(type, count, p.subspan(4, end - 4)).Read();
  if (!r) return fail(r.error().Text());
  return r;
}

}  // namespace

std::vector<std::uint16_t> GenericNack::Lost() const {
  std::vector<std::uint16_t> out;
  for (const NackItem& item : items) {
    out.push_back(item.pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (item.blp >> bit & 1) out.push_back(static_cast<std::uint16_t>(item.pid + bit + 1));
    }
  }
  return out;
}

std::vector<base::Result<RtcpPacket>> ParseRtcp(Bytes datagram) {
  std::vector<base::Result<RtcpPacket>> out;
  if (datagram.empty()) {
    out.push_back(base::Fail(base::NewError("rtcp: empty datagram")));
    return out;
  }
  std::size_t at = 0;
  for (std::size_t index = 0; at < datagram.size(); ++index) {
    const std::size_t left = datagram.size() - at;
    if (left < 4) {
      out.push_back(base::Fail(
          base::NewError(fmt::format("rtcp: packet {}: {} bytes left, fewer than a 4-byte header", index, left))));
      break;
    }
    const std::size_t length = (std::size_t{Get16(datagram, at + 2)} + 1) * 4;
    if (length > left) {
      out.push_back(base::Fail(base::NewError(fmt::format(
          "rtcp: packet {}: a length of {} bytes runs past the {} bytes left in the datagram", index, length, left))));
      break;
    }
    out.push_back(parseOne(datagram.subspan(at, length), index));
    at += length;
  }
  return out;
}

namespace {

base::Error buildError(std::string text) { return base::NewError("rtcp: " + std::move(text)); }

// Starts a packet; end() pads it to 32 bits and fills in the length.
struct PacketWriter {
  std::vector<std::uint8_t>& out;
  std::size_t start;

  PacketWriter(std::vector<std::uint8_t>& o, std::uint8_t count, std::uint8_t type) : out(o), start(o.size()) {
    Append8(out, static_cast<std::uint8_t>(0x80 | count));
    Append8(out, type);
    Append16(out, 0);
  }
  void end() {
    while ((out.size() - start) % 4) out.push_back(0);
    Put16(out.data() + start + 2, static_cast<std::uint16_t>((out.size() - start) / 4 - 1));
  }
};

void appendBlock(std::vector<std::uint8_t>& out, const ReportBlock& r) {
  Append32(out, r.ssrc);
  Append8(out, r.fraction_lost);
  const std::int32_t lost = std::clamp<std::int32_t>(r.cumulative_lost, -0x800000, 0x7FFFFF);
  Append24(out, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
  Append32(out, r.highest_sequence);
  Append32(out, r.jitter);
  Append32(out, r.lsr);
  Append32(out, r.dlsr);
}

base::Result<void> checkCount(std::size_t n, std::string_view what) {
  if (n > 31) return base::Fail(buildError(fmt::format("{} {} do not fit one packet (31 at most)", n, what)));
  return {};
}

struct Appender {
  std::vector<std::uint8_t>& out;

  base::Result<void> operator()(const SenderReport& sr) const {
    if (auto ok = checkCount(sr.reports.size(), "report blocks"); !ok) return ok;
    PacketWriter w(out, static_cast<std::uint8_t>(sr.reports.size()), kRtcpSenderReport);
    Append32(out, sr.ssrc);
    Append64(out, sr.ntp_time);
    Append32(out, sr.rtp_timestamp);
    Append32(out, sr.packet_count);
    Append32(out, sr.octet_count);
    for (const auto& r : sr.reports) appendBlock(out, r);
    w.end();
    return {};
  }

  base::Result<void> operator()(const ReceiverReport& rr) const {
    if (auto ok = checkCount(rr.reports.size(), "report blocks"); !ok) return ok;
    PacketWriter w(out, static_cast<std::uint8_t>(rr.reports.size()), kRtcpReceiverReport);
    Append32(out, rr.ssrc);
    for (const auto& r : rr.reports) appendBlock(out, r);
    w.end();
    return {};
  }

  base::Result<void> operator()(const SourceDescription& sdes) const {
    if (auto ok = checkCount(sdes.chunks.size(), "SDES chunks"); !ok) return ok;
    for (const auto& c : sdes.chunks) {
      for (const auto& item : c.items) {
        if (item.type == 0) return base::Fail(buildError("SDES item of type 0, which ends a chunk"));
        if (item.text.size() > 255) {
          return base::Fail(buildError(fmt::format("SDES item of {} bytes is over 255", item.text.size())));
        }
      }
    }
    PacketWriter w(out, static_cast<std::uint8_t>(sdes.chunks.size()), kRtcpSourceDescription);
    for (const auto& c : sdes.chunks) {
      const std::size_t chunk_start = out.size();
      Append32(out, c.ssrc);
      for (const auto& item : c.items) {
        Append8(out, item.type);
        Append8(out, static_cast<std::uint8_t>(item.text.size()));
        out.insert(out.end(), item.text.begin(), item.text.end());
      }
      // The end item, then zeros to the chunk's 32-bit boundary.
      out.push_back(0);
      while ((out.size() - chunk_start) % 4) out.push_back(0);
    }
    w.end();
    return {};
  }

  base::Result<void> operator()(const Goodbye& bye) const {
    if (auto ok = checkCount(bye.ssrcs.size(), "sources"); !ok) return ok;
    if (bye.reason.size() > 255)
      return base::Fail(buildError(fmt::format("BYE reason of {} bytes is over 255", bye.reason.size())));
    PacketWriter w(out, static_cast<std::uint8_t>(bye.ssrcs.size()), kRtcpGoodbye);
    for (auto s : bye.ssrcs) Append32(out, s);
    if (!bye.reason.empty()) {
      Append8(out, static_cast<std::uint8_t>(bye.reason.size()));
      out.insert(out.end(), bye.reason.begin(), bye.reason.end());
    }
    w.end();
    return {};
  }

  base::Result<void> operator()(const GenericNack& n) const {
    if (n.items.empty()) return base::Fail(buildError("generic NACK without items"));
    if (n.items.size() > 0xFFFF - 2) return base::Fail(buildError("generic NACK with too many items"));
    PacketWriter w(out, kFmtNack, kRtcpTransportFeedback);
    Append32(out, n.sender_ssrc);
    Append32(out, n.media_ssrc);
    for (const auto& item : n.items) {
      Append16(out, item.pid);
      Append16(out, item.blp);
    }
    w.end();
    return {};
  }

  base::Result<void> operator()(const TransportFeedback& f) const {
    if (f.statuses.size() > 0xFFFF) return base::Fail(buildError("transport feedback for more than 65535 packets"));
    if (f.reference_time < -0x800000 || f.reference_time > 0x7FFFFF) {
      return base::Fail(
          buildError(fmt::format("transport feedback reference time {} is not 24-bit", f.reference_time)));
    }
    std::size_t d = 0;
    for (PacketStatus s : f.statuses) {
      if (s == PacketStatus::kNotReceived) continue;
      if (s != PacketStatus::kSmallDelta && s != PacketStatus::kLargeDelta) {
        return base::Fail(buildError("transport feedback with an unknown packet status"));
      }
      if (d == f.deltas.size())
        return base::Fail(buildError("transport feedback with fewer deltas than received packets"));
      const std::int32_t v = f.deltas[d++];
      const bool fits = s == PacketStatus::kSmallDelta ? v >= 0 && v <= 255 : v >= -32768 && v <= 32767;
      if (!fits) return base::Fail(buildError(fmt::format("transport feedback delta {} does not fit its status", v)));
    }
    if (d != f.deltas.size())
      return base::Fail(buildError("transport feedback with more deltas than received packets"));
    PacketWriter w(out, kFmtTransportWide, kRtcpTransportFeedback);
    Append32(out, f.sender_ssrc);
    Append32(out, f.media_ssrc);
    Append16(out, f.base_sequence);
    Append16(out, static_cast<std::uint16_t>(f.statuses.size()));
    Append24(out, static_cast<std::uint32_t>(f.reference_time) & 0xFFFFFF);
    Append8(out, f.feedback_count);
    const auto& st = f.statuses;
    for (std::size_t i = 0; i < st.size();) {
      std::size_t run = 1;
      while (i + run < st.size() && run < 0x1FFF && st[i + run] == st[i]) ++run;
      if (run >= 7) {
        Append16(out, static_cast<std::uint16_t>(static_cast<unsigned>(st[i]) << 13 | run));
        i += run;
        continue;
      }
      // Seven two-bit symbols; positions past the count stay "not received".
      std::uint16_t chunk = 0xC000;
      for (int k = 0; k < 7 && i < st.size(); ++k, ++i)
        chunk |= static_cast<std::uint16_t>(static_cast<unsigned>(st[i]) << (12 - 2 * k));
      Append16(out, chunk);
    }
    d = 0;
    for (PacketStatus s : f.statuses) {
      if (s == PacketStatus::kSmallDelta) Append8(out, static_cast<std::uint8_t>(f.deltas[d++]));
      if (s == PacketStatus::kLargeDelta)
        Append16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(f.deltas[d++])));
    }
    if (out.size() - w.start > 0x3FFFF) return base::Fail(buildError("transport feedback longer than an RTCP packet"));
    w.end();
    return {};
  }

  base::Result<void> operator()(const PictureLossIndication& p) const {
    PacketWriter w(out, kFmtPli, kRtcpPayloadFeedback);
    Append32(out, p.sender_ssrc);
    Append32(out, p.media_ssrc);
    w.end();
    return {};
  }

  base::Result<void> operator()(const FullIntraRequest& r) const {
    if (r.entries.empty()) return base::Fail(buildError("full intra request without entries"));
    if (r.entries.size() > 0x7FFE) return base::Fail(buildError("full intra request with too many entries"));
    PacketWriter w(out, kFmtFir, kRtcpPayloadFeedback);
    Append32(out, r.sender_ssrc);
    Append32(out, r.media_ssrc);
    for (const auto& e : r.entries) {
      Append32(out, e.ssrc);
      Append8(out, e.sequence);
      Append24(out, 0);
    }
    w.end();
    return {};
  }

  base::Result<void> operator()(const Remb& r) const {
    if (r.ssrcs.size() > 255)
      return base::Fail(buildError(fmt::format("REMB for {} sources (255 at most)", r.ssrcs.size())));
    unsigned exponent = 0;
    while ((r.bitrate >> exponent) > 0x3FFFF) ++exponent;
    const std::uint32_t mantissa = static_cast<std::uint32_t>(r.bitrate >> exponent);
    PacketWriter w(out, kFmtAfb, kRtcpPayloadFeedback);
    Append32(out, r.sender_ssrc);
    Append32(out, r.media_ssrc);
    out.insert(out.end(), {'R', 'E', 'M', 'B'});
    Append8(out, static_cast<std::uint8_t>(r.ssrcs.size()));
    Append24(out, exponent << 18 | mantissa);
    for (auto s : r.ssrcs) Append32(out, s);
    w.end();
    return {};
  }

  base::Result<void> operator()(const OtherRtcp& o) const {
    if (o.count > 31) return base::Fail(buildError(fmt::format("count field {} is over 31", o.count)));
    if (4 + (o.body.size() + 3) / 4 * 4 > 0x40000) return base::Fail(buildError("packet longer than an RTCP packet"));
    PacketWriter w(out, o.count, o.type);
    out.insert(out.end(), o.body.begin(), o.body.end());
    // A body that does not end on 32 bits needs the padding flag to come back the same.
    if (const std::size_t rest = o.body.size() % 4) {
      const std::size_t pad = 4 - rest;
      out[w.start] |= 0x20;
      out.insert(out.end(), pad - 1, 0);
      out.push_back(static_cast<std::uint8_t>(pad));
    }
    w.end();
    return {};
  }
};

}  // namespace

base::Result<void> AppendRtcp(std::vector<std::uint8_t>& out, const RtcpPacket& packet) {
  const std::size_t before = out.size();
  auto ok = std::visit(Appender{out}, packet);
  if (!ok) out.resize(before);
  return ok;
}

base::Result<std::vector<std::uint8_t>> BuildRtcp(std::span<const RtcpPacket> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    if (auto ok = AppendRtcp(out, p); !ok) return base::Fail(ok.error());
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> BuildSenderReport(const SenderReport& report, std::string_view cname) {
  const RtcpPacket packets[] = {
      report, SourceDescription{{SdesChunk{report.ssrc, {SdesItem{kSdesCname, std::string(cname)}}}}}};
  return BuildRtcp(packets);
}

base::Result<std::vector<std::uint8_t>> BuildReceiverReport(const ReceiverReport& report) {
  const RtcpPacket packets[] = {report};
  return BuildRtcp(packets);
}

std::vector<std::uint8_t> BuildPli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  std::vector<std::uint8_t> out;
  (void)AppendRtcp(out, PictureLossIndication{sender_ssrc, media_ssrc});
  return out;
}

std::vector<std::uint8_t> BuildFir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence) {
  std::vector<std::uint8_t> out;
  (void)AppendRtcp(out, FullIntraRequest{sender_ssrc, 0, {FirEntry{media_ssrc, sequence}}});
  return out;
}

base::Result<std::vector<std::uint8_t>> BuildRemb(std::uint32_t sender_ssrc, std::uint64_t bitrate,
                                                  std::span<const std::uint32_t> ssrcs) {
  const RtcpPacket packets[] = {Remb{sender_ssrc, 0, bitrate, {ssrcs.begin(), ssrcs.end()}}};
  return BuildRtcp(packets);
}

base::Result<std::vector<std::uint8_t>> BuildNack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                                  std::span<const std::uint16_t> lost) {
  GenericNack n{sender_ssrc, media_ssrc, {}};
  for (std::uint16_t seq : lost) {
    if (!n.items.empty()) {
      NackItem& last = n.items.back();
      const std::uint16_t ahead = static_cast<std::uint16_t>(seq - last.pid);
      if (ahead == 0) continue;
      if (ahead <= 16) {
        last.blp = static_cast<std::uint16_t>(last.blp | 1u << (ahead - 1));
        continue;
      }
    }
    n.items.push_back(NackItem{seq, 0});
  }
  const RtcpPacket packets[] = {std::move(n)};
  return BuildRtcp(packets);
}

std::uint64_t NTPTime(base::SysTime t) {
  constexpr std::int64_t kUnixToNTP = 2'208'988'800;
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = static_cast<std::uint64_t>((since - secs).count());  // 0 to 999,999,999
  const auto upper = static_cast<std::uint32_t>(secs.count() + kUnixToNTP);
  const std::uint64_t lower = (nanos << 32) / 1'000'000'000u;
  return std::uint64_t{upper} << 32 | lower;
}

std::uint32_t CompactNTP(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

std::optional<base::Duration> ReportRoundTrip(base::SysTime now, std::uint32_t lsr, std::uint32_t dlsr) {
  if (lsr == 0) return std::nullopt;
  const auto delta = static_cast<std::int32_t>(CompactNTP(NTPTime(now)) - lsr - dlsr);
  if (delta < 0) return std::nullopt;
  return std::chrono::nanoseconds(std::int64_t{delta} * 1'000'000'000 / 65536);
}

}  // namespace fernlight::webrtc
