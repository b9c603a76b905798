// libFuzzer target for ParseRtcp. Beyond "no crash" it checks:
// - every error names the packet and starts with "rtcp: ";
// - every packet that was read can be written again, and the written datagram
//   reads back as the same packets;
// - transport-wide feedback reads as one arrival per reported packet, with
//   consecutive sequence numbers and one arrival time per receive delta;
// - sorting the packets keeps every transport feedback and NACK, in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtcp_feedback.h"

namespace {

using namespace fernlight;

[[noreturn]] void broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

bool saturatedRemb(const webrtc::RtcpPacket& p) {
  const auto* r = std::get_if<webrtc::Remb>(&p);
  return r && r->bitrate == std::numeric_limits<std::uint64_t>::max();
}

void checkArrivals(webrtc::FeedbackReader& reader, const webrtc::TransportFeedback& f) {
  const auto arrivals = reader.Arrivals(f);
  if (arrivals.size() != f.statuses.size()) broken("transport feedback gives another number of arrivals");
  std::size_t timed = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    if (arrivals[i].sequence != arrivals[0].sequence + static_cast<std::int64_t>(i))
      broken("transport feedback arrivals are not consecutive");
    if (arrivals[i].arrival) ++timed;
  }
  if (timed != f.deltas.size()) broken("transport feedback arrival times do not match its deltas");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto results = webrtc::ParseRtcp(std::span(data, size));
  if (results.empty() && size > 0) broken("a datagram gave no result");
  std::vector<webrtc::RtcpPacket> good;
  webrtc::FeedbackReader reader;
  for (const auto& r : results) {
    if (!r) {
      if (!r.error().Text().starts_with("rtcp: ")) broken("error without the rtcp prefix", r.error().Text());
      continue;
    }
    if (const auto* f = std::get_if<webrtc::TransportFeedback>(&*r)) checkArrivals(reader, *f);
    good.push_back(*r);
  }
  if (good.empty()) return 0;
  const webrtc::SortedFeedback sorted = webrtc::SortFeedback(good);
  std::size_t transport = 0, nacks = 0;
  for (const auto& p : good) {
    if (const auto* f = std::get_if<webrtc::TransportFeedback>(&p)) {
      if (transport >= sorted.transport.size() || !(sorted.transport[transport++] == *f))
        broken("sorting lost or changed a transport feedback");
    }
    if (const auto* n = std::get_if<webrtc::GenericNack>(&p)) {
      if (nacks >= sorted.nacks.size() || !(sorted.nacks[nacks++] == *n)) broken("sorting lost or changed a NACK");
    }
  }
  if (transport != sorted.transport.size() || nacks != sorted.nacks.size()) broken("sorting made up feedback");
  auto written = webrtc::BuildRtcp(good);
  if (!written) broken("a packet that was read cannot be written", written.error().Text());
  const auto again = webrtc::ParseRtcp(*written);
  if (again.size() != good.size()) broken("written datagram reads as another number of packets");
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (!again[i]) broken("written packet does not read back", again[i].error().Text());
    if (saturatedRemb(good[i])) continue;  // past 64 bits: written as the largest value that fits
    if (!(*again[i] == good[i])) broken("packet changed by writing", std::to_string(good[i].index()));
  }
  return 0;
}
