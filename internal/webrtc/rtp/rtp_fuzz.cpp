// libFuzzer target for ParseRtp and the H.264 packetiser, on the same input:
// - a packet that was read, written again from its fields, reads back the same;
// - the packetiser, with a payload limit taken from the first two bytes and the rest
//   as an access unit, never exceeds the limit, marks exactly the last payload, and
//   (for NAL unit types an encoder makes) the depacketiser gives the units back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/webrtc/rtp/h264_packetizer.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace {

using namespace fernlight;

[[noreturn]] void broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void checkRtp(std::span<const std::uint8_t> input) {
  auto p = webrtc::ParseRtp(input);
  if (!p) {
    if (!p.error().Text().starts_with("rtp: ")) broken("error without the rtp prefix", p.error().Text());
    return;
  }
  const std::uint8_t* lo = input.data();
  const std::uint8_t* hi = input.data() + input.size();
  if (p->payload.size() && (p->payload.data() < lo || p->payload.data() + p->payload.size() > hi)) {
    broken("payload outside the packet");
  }
  webrtc::RtpHeader h;
  h.marker = p->marker;
  h.payload_type = p->payload_type;
  h.sequence_number = p->sequence_number;
  h.timestamp = p->timestamp;
  h.ssrc = p->ssrc;
  h.csrcs = p->csrcs;
  h.padding = p->padding;
  bool all = true;
  for (int id = 1; id <= 255; ++id) {
    auto v = p->Extension(static_cast<std::uint8_t>(id));
    if (!v) continue;
    if (v->data() < lo || v->data() + v->size() > hi) broken("extension value outside the packet");
    all = h.extensions.Set(static_cast<std::uint8_t>(id), *v).has_value() && all;
  }
  auto b = webrtc::BuildRtp(h, p->payload);
  if (!b) broken("read packet cannot be written", b.error().Text());
  auto q = webrtc::ParseRtp(*b);
  if (!q) broken("written packet does not read back", q.error().Text());
  if (q->marker != p->marker || q->payload_type != p->payload_type || q->sequence_number != p->sequence_number ||
      q->timestamp != p->timestamp || q->ssrc != p->ssrc || !(q->csrcs == p->csrcs) || q->padding != p->padding ||
      !std::ranges::equal(q->payload, p->payload)) {
    broken("fields changed by writing");
  }
  if (!all) return;
  for (int id = 1; id <= 255; ++id) {
    auto a = p->Extension(static_cast<std::uint8_t>(id));
    auto c = q->Extension(static_cast<std::uint8_t>(id));
    if (a.has_value() != c.has_value() || (a && !std::ranges::equal(*a, *c))) broken("extension changed by writing");
  }
}

void checkPacketizer(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const std::size_t limit = 3 + (std::size_t{input[0]} << 8 | input[1]) % 1500;
  const auto au = input.subspan(2);
  webrtc::H264Packetizer packetizer(limit);
  std::vector<std::vector<std::uint8_t>> payloads;
  std::size_t lasts = 0;
  packetizer.Packetize(au, [&](std::span<const std::uint8_t> p, bool last) {
    if (p.empty()) broken("empty payload");
    if (p.size() > limit) broken("payload over the limit", std::to_string(p.size()) + " > " + std::to_string(limit));
    if (lasts) broken("a payload after the last");
    lasts += last;
    payloads.emplace_back(p.begin(), p.end());
  });
  if (!payloads.empty() && lasts != 1) broken("the last payload is not marked");
  std::vector<std::vector<std::uint8_t>> want;
  for (auto nal : webrtc::SplitAnnexB(au)) {
    const unsigned type = nal[0] & 0x1F;
    if (type == webrtc::kH264NalAccessUnitDelimiter) continue;
    // Types 0 and 24 to 31 are no encoder's: sent alone they read as RTP's own.
    if (type == 0 || type >= 24) return;
    want.emplace_back(nal.begin(), nal.end());
  }
  auto back = webrtc::DepacketizeH264(payloads);
  if (!back) broken("packetised access unit does not depacketise", back.error().Text());
  if (*back != want) broken("depacketised NAL units differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  checkRtp(input);
  checkPacketizer(input);
  return 0;
}
