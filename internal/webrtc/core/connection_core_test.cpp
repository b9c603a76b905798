#include "internal/webrtc/core/connection_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/webrtc/core/fake_network.h"
#include "internal/base/pop_front.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> answererMessages(const CoreHarness& h) {
  std::vector<std::string> out;
  for (const CoreEvent& e : h.events) {
    if (auto* m = std::get_if<CoreChannelMessage>(&e)) out.emplace_back(m->data.begin(), m->data.end());
  }
  return out;
}

std::unique_ptr<CoreHarness> negotiated(CoreHarness::Options o = {}) {
  base::Result<std::unique_ptr<CoreHarness>> h = CoreHarness::Create(o);
  EXPECT_TRUE(h) << (h ? std::string() : h.error().Text());
  if (!h) return nullptr;
  EXPECT_FALSE((*h)->Negotiate());
  return std::move(*h);
}

// From the offer to an open data channel, with messages both ways and media
// that the far end decrypts, all on the virtual clock.
TEST(ConnectionCore, ConnectsOpensTheChannelAndCarriesMessagesAndMedia) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  ASSERT_TRUE(c.Run([&] { return c.connected && c.channel && c.Offerer().ChannelOpen(); })) << c.Offerer().Failure();
  EXPECT_EQ(c.Answerer().State(), PeerConnectionState::kConnected);

  c.Offerer().SendText("hello from the viewer", c.Now());
  c.Flush();
  ASSERT_FALSE(c.Answerer().SendData(*c.channel, bytesOf("hello from the screen"), true, c.Now()));
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return !answererMessages(c).empty() && !c.offererMessages.empty(); }));
  EXPECT_EQ(answererMessages(c), std::vector<std::string>{"hello from the viewer"});
  ASSERT_EQ(c.offererMessages.size(), 1u);
  EXPECT_EQ(c.offererMessages[0].first, "hello from the screen");
  EXPECT_TRUE(c.offererMessages[0].second);

  // An access unit as a batch sealed in place, then one packet on its own.
  const std::vector<std::uint8_t> payload(1000, 0x5a);
  RtpBatch unit;
  for (std::uint16_t i = 0; i < 4; ++i) unit.Add(std::uint16_t(7000 + i), 90000, false, payload);
  ASSERT_FALSE(c.SendBatch(*c.VideoTrack(), unit));
  ASSERT_FALSE(c.Answerer().SendRtp(*c.VideoTrack(), {7004, 90000, true, payload}, c.Now()));
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return c.offererRtp.size() >= 5; }));
  EXPECT_EQ(c.offererRejectedRtp, 0u);
  for (std::size_t i = 0; i < 5; ++i) {
    base::Result<RtpPacket> p = ParseRtp(c.offererRtp[i]);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->sequence_number, 7000 + i);
    EXPECT_EQ(p->timestamp, 90000u);
    EXPECT_EQ(p->marker, i == 4);
    EXPECT_EQ(p->ssrc, 0x1234abcdu);
    EXPECT_EQ(p->payload_type, 102);
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), payload);
  }
  EXPECT_EQ(c.Answerer().Counters().protect_failures, 0u);
  EXPECT_EQ(c.Answerer().Counters().send_errors, 0u);
}

// As the controlled side, DTLS starts on the first pair whose check succeeded,
// before the offerer's nomination arrives.
TEST(ConnectionCore, StartsDtlsBeforeTheNomination) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  ASSERT_TRUE(c.Run([&] { return c.connected; }));
  ASSERT_TRUE(c.firstDtlsSent && c.pairSelected);
  EXPECT_LT(*c.firstDtlsSent, *c.pairSelected);
}

// A stage that notes what passes it, and sends RTCP of its own at its deadline.
class recordingStage final : public RtpStage {
 public:
  recordingStage(std::string name, std::vector<std::string>& order) : name_(std::move(name)), order_(order) {}
  void OnOutgoingRtp(RtpHeader& h, std::span<const std::uint8_t> payload, base::MonoTime now) override {
    order_.push_back(name_);
    outgoing.push_back({h.sequence_number, h.extensions.TransportSequence(kTwccId).has_value(), payload.size(), now});
  }
  void OnIncomingRtcp(std::span<const std::uint8_t> compound, std::span<const RtcpPacket> packets,
                      base::MonoTime) override {
    incomingBytes.push_back(compound.size());
    for (const RtcpPacket& p : packets) {
      if (std::holds_alternative<PictureLossIndication>(p)) ++plis;
    }
  }
  void OnTimeout(base::MonoTime now) override {
    if (!deadline || now < *deadline) return;
    fired = now;
    deadline.reset();
    out.push_back({true, BuildPli(1, 2)});
  }
  std::optional<base::MonoTime> NextDeadline() const override { return deadline; }
  std::optional<StagePacket> PollOutgoing() override { return base::PopFront(out); }

  struct seen {
    std::uint16_t sequence;
    bool transportSequence;
    std::size_t payload;
    base::MonoTime at;
  };
  static constexpr std::uint8_t kTwccId = 3;  // what the offer's answer gives it, checked below
  std::vector<seen> outgoing;
  std::vector<std::size_t> incomingBytes;
  int plis = 0;
  std::optional<base::MonoTime> deadline, fired;
  std::deque<StagePacket> out;

 private:
  std::string name_;
  std::vector<std::string>& order_;
};

// Outgoing packets pass the stages in order, with the time they are sent;
// incoming RTCP is offered to them decrypted (and still reaches the owner); a
// stage's deadline is kept and what it sends reaches the far end.
TEST(ConnectionCore, RunsTheStagesOnEveryPacket) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  std::vector<std::string> order;
  auto first = std::make_shared<recordingStage>("first", order);
  auto second = std::make_shared<recordingStage>("second", order);
  c.Answerer().AddStage(first);
  c.Answerer().AddStage(second);
  ASSERT_TRUE(c.Run([&] { return c.connected && c.Offerer().Connected(); }));

  const std::vector<std::uint8_t> payload(300, 7);
  RtpBatch unit;
  unit.Add(100, 1000, false, payload);
  unit.Add(101, 1000, true, payload);
  const base::MonoTime sentAt = c.Now();
  ASSERT_FALSE(c.SendBatch(*c.VideoTrack(), unit));
  c.Flush();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));
  ASSERT_EQ(first->outgoing.size(), 2u);
  EXPECT_EQ(first->outgoing[0].sequence, 100);
  EXPECT_EQ(first->outgoing[1].sequence, 101);
  EXPECT_EQ(first->outgoing[0].payload, 300u);
  EXPECT_EQ(first->outgoing[0].at, sentAt);
  EXPECT_TRUE(first->outgoing[0].transportSequence) << "the connection's own stages go first";

  c.Offerer().SendRtcp(BuildPli(0x99, 0x1234abcd), c.Now());
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return second->plis > 0; }, 1s));
  EXPECT_EQ(first->plis, 1);
  bool ownerSawIt = false;
  for (const CoreEvent& e : c.events) ownerSawIt |= std::holds_alternative<CoreKeyframeRequest>(e);
  EXPECT_TRUE(ownerSawIt);

  const std::size_t before = c.offererRtcp.size();
  second->deadline = c.Now() + 300ms;
  ASSERT_TRUE(c.Run([&] { return second->fired.has_value(); }, 1s));
  EXPECT_GE(*second->fired, sentAt + 300ms);
  ASSERT_TRUE(c.Run([&] { return c.offererRtcp.size() > before; }, 1s));
  bool pli = false;
  for (std::size_t i = before; i < c.offererRtcp.size(); ++i) {
    for (auto& p : ParseRtcp(c.offererRtcp[i])) pli |= p && std::holds_alternative<PictureLossIndication>(*p);
  }
  EXPECT_TRUE(pli);
}

// The connection's own stages: each packet of the video track carries the
// transport-wide sequence number, and sender reports go out every second once
// media was sent.
TEST(ConnectionCore, NumbersPacketsAndSendsSenderReports) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  ASSERT_TRUE(c.Run([&] { return c.connected && c.Offerer().Connected(); }));
  const std::vector<std::uint8_t> payload(200, 1);
  for (std::uint16_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(c.Answerer().SendRtp(*c.VideoTrack(), {i, 5000, true, payload}, c.Now()));
  }
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return c.offererRtp.size() >= 3; }, 1s));
  std::optional<std::uint16_t> last;
  for (const Bytes& b : c.offererRtp) {
    base::Result<RtpPacket> p = ParseRtp(b);
    ASSERT_TRUE(p);
    std::optional<std::uint16_t> tw = p->TransportSequence(recordingStage::kTwccId);
    ASSERT_TRUE(tw);
    if (last) {
      EXPECT_EQ(*tw, std::uint16_t(*last + 1));
    }
    last = tw;
  }
  std::vector<SenderReport> reports;
  ASSERT_TRUE(c.Run(
      [&] {
        reports.clear();
        for (const Bytes& b : c.offererRtcp) {
          for (auto& p : ParseRtcp(b)) {
            if (p && std::holds_alternative<SenderReport>(*p)) reports.push_back(std::get<SenderReport>(*p));
          }
        }
        return reports.size() >= 2;
      },
      3s));
  EXPECT_EQ(reports[0].ssrc, 0x1234abcdu);
  EXPECT_EQ(reports[0].packet_count, 3u);
  EXPECT_EQ(reports[0].octet_count, 600u);
}

// The answer reaches the viewer after the answerer's first checks did: DTLS
// waits until the viewer has checked the pair too (and so knows it), instead of
// sending a ClientHello that the viewer drops and OpenSSL sends again only a
// second later.
TEST(ConnectionCore, DtlsWaitsUntilTheViewerKnowsThePair) {
  CoreHarness::Options o;
  o.answer_delay = 100ms;
  auto h = negotiated(o);
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  const base::MonoTime start = c.Now();
  ASSERT_TRUE(c.Run([&] { return c.connected && c.Offerer().Connected(); }, 10s));
  EXPECT_LT(c.Now() - start, 500ms);
}

// Lost, held back and rate-limited datagrams: the layers send again what was
// lost and the connection still comes up and carries messages.
TEST(ConnectionCore, ComesUpOverABadNetwork) {
  struct tc {
    const char* name;
    testing::LinkConditions link;
  };
  const tc cases[] = {
      {"a tenth lost", {.latency = 30ms, .loss = 0.1}},
      {"a fifth reordered with jitter", {.latency = 20ms, .jitter = 15ms, .reorder = 0.2}},
      {"500 kbit/s", {.latency = 10ms, .rate_bps = 500'000}},
      {"lost and slow", {.latency = 40ms, .loss = 0.15, .rate_bps = 1'000'000}},
      {"lost, reordered and slow",
       {.latency = 40ms, .jitter = 10ms, .loss = 0.15, .reorder = 0.1, .rate_bps = 1'000'000}},
  };
  std::uint32_t seed = 1;
  std::uint64_t lost = 0;
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    CoreHarness::Options o;
    o.link = t.link;
    o.seed = seed++;
    // OpenSSL and usrsctp resend what was lost by their own clock (see
    // CoreHarness): the run keeps to real time, with DTLS retransmissions soon.
    o.real_time = true;
    o.dtls_retransmit_timeout = 50ms;
    o.offerer.dtls_retransmit_timeout = 50ms;
    auto h = negotiated(o);
    ASSERT_TRUE(h);
    CoreHarness& c = *h;
    ASSERT_TRUE(c.Run([&] { return c.connected && c.channel && c.Offerer().ChannelOpen(); }, std::chrono::hours(1)))
        << c.Offerer().Failure() << " state " << PeerConnectionStateName(c.Answerer().State());
    c.Offerer().SendText("ping", c.Now());
    ASSERT_FALSE(c.Answerer().SendData(*c.channel, bytesOf("pong"), true, c.Now()));
    c.Flush();
    ASSERT_TRUE(c.Run([&] { return !answererMessages(c).empty() && !c.offererMessages.empty(); }, 10min))
        << answererMessages(c).size() << " " << c.offererMessages.size() << " " << c.Network().Statistics().lost << " "
        << PeerConnectionStateName(c.Answerer().State());
    EXPECT_EQ(answererMessages(c), std::vector<std::string>{"ping"});
    EXPECT_EQ(c.offererMessages.at(0).first, "pong");
    lost += c.Network().Statistics().lost;
  }
  EXPECT_GT(lost, 0u) << "the lossy links lost nothing";
}

// Media written before SRTP is up goes nowhere, and says so in the counters.
TEST(ConnectionCore, MediaBeforeTheConnectionIsCountedAsDropped) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  const std::vector<std::uint8_t> payload(100, 1);
  EXPECT_FALSE(h->Answerer().SendRtp(*h->VideoTrack(), {1, 2, true, payload}, h->Now()));
  EXPECT_EQ(h->Answerer().Counters().dropped_unconnected, 1u);
}

// RTCP that does not decrypt is counted, not passed on.
TEST(ConnectionCore, CountsRtcpThatDoesNotDecrypt) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  ASSERT_TRUE(c.Run([&] { return c.connected; }));
  // A receiver report's header and a made-up SRTCP trailer.
  std::vector<std::uint8_t> bogus = {0x80, 201, 0, 1, 1, 2, 3, 4, 0x80, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  c.Network().Send(CoreHarness::kOffererAddress, CoreHarness::kAnswererAddress, bogus, c.Now());
  const std::size_t before = c.events.size();
  ASSERT_TRUE(c.Run([&] { return c.Answerer().Counters().unprotect_failures > 0; }, 1s));
  for (std::size_t i = before; i < c.events.size(); ++i)
    EXPECT_FALSE(std::holds_alternative<CoreKeyframeRequest>(c.events[i]));
}

// Close sends DTLS's close_notify and ends in the closed state, with the open
// channel reported closed.
TEST(ConnectionCore, CloseReportsTheChannelAndTheStateClosed) {
  auto h = negotiated();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  ASSERT_TRUE(c.Run([&] { return c.connected && c.channel; }));
  c.Answerer().Close(c.Now());
  c.Flush();
  bool channelClosed = false, stateClosed = false;
  for (const CoreEvent& e : c.events) {
    if (auto* cc = std::get_if<CoreChannelClosed>(&e)) channelClosed |= cc->id == *c.channel;
    if (auto* s = std::get_if<CoreStateChanged>(&e)) stateClosed |= s->state == PeerConnectionState::kClosed;
  }
  EXPECT_TRUE(channelClosed);
  EXPECT_TRUE(stateClosed);
  EXPECT_FALSE(c.Answerer().NextDeadline());
}

constexpr std::uint32_t kVideoSsrc = 0x1234abcd;  // the harness's video track

std::unique_ptr<CoreHarness> connected() {
  auto h = negotiated();
  if (h) {
    EXPECT_TRUE(h->Run([&] { return h->connected && h->Offerer().Connected(); }));
  }
  return h;
}

// Packets from..to-1 of the video track, one every 10 ms of virtual time.
void sendVideo(CoreHarness& c, std::uint16_t from, std::uint16_t to, std::size_t size = 500) {
  for (std::uint16_t s = from; s != to; ++s) {
    std::vector<std::uint8_t> payload(size, std::uint8_t(s));
    ASSERT_FALSE(c.Answerer().SendRtp(*c.VideoTrack(), {s, 9000u * s, true, payload}, c.Now()));
    c.Flush();
    c.Run([] { return false; }, 10ms);
  }
}

std::optional<RtpPacket> receivedWithSequence(const CoreHarness& c, std::uint16_t seq, std::size_t from = 0) {
  for (std::size_t i = from; i < c.offererRtp.size(); ++i) {
    base::Result<RtpPacket> p = ParseRtp(c.offererRtp[i]);
    if (p && p->sequence_number == seq) return *p;
  }
  return std::nullopt;
}

// A packet the network lost is sent again when the viewer asks for it, through
// SRTP, which the viewer decrypts; the resend is counted.
TEST(ConnectionCore, AnswersANackWithTheLostPacket) {
  auto h = connected();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  sendVideo(c, 100, 103);
  // Packet 103 leaves the connection and is lost on the way.
  const std::vector<std::uint8_t> lost(500, 103);
  ASSERT_FALSE(c.Answerer().SendRtp(*c.VideoTrack(), {103, 9000u * 103, true, lost}, c.Now()));
  ASSERT_TRUE(c.Answerer().PollTransmit());
  EXPECT_FALSE(c.Answerer().PollTransmit());
  sendVideo(c, 104, 106);
  ASSERT_TRUE(c.Run([&] { return c.offererRtp.size() >= 5; }, 1s));
  EXPECT_FALSE(receivedWithSequence(c, 103));

  base::Result<std::vector<std::uint8_t>> nack = BuildNack(0x99, kVideoSsrc, std::vector<std::uint16_t>{103});
  ASSERT_TRUE(nack);
  c.Offerer().SendRtcp(*nack, c.Now());
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return receivedWithSequence(c, 103).has_value(); }, 1s));
  const RtpPacket again = *receivedWithSequence(c, 103);
  EXPECT_EQ(std::vector<std::uint8_t>(again.payload.begin(), again.payload.end()), lost);
  EXPECT_EQ(again.timestamp, 9000u * 103);
  EXPECT_EQ(c.offererRejectedRtp, 0u);
  EXPECT_EQ(c.Answerer().Link().resends.resent, 1u);
  EXPECT_EQ(c.Answerer().Link().figures.nacks, 1u);
  EXPECT_EQ(c.Answerer().Counters().protect_failures, 0u);
}

// A batch used again still holds, past what it holds now, the last access unit's
// headers, SRTP tags and longer payloads: none of that reaches the wire or the
// history that resends come from.
TEST(ConnectionCore, ABatchUsedAgainSendsOnlyItsOwnBytes) {
  auto h = connected();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  RtpBatch batch;
  for (std::uint16_t s = 200; s < 203; ++s) batch.Add(s, 5000, s == 202, std::vector<std::uint8_t>(1100, 0xee));
  ASSERT_FALSE(c.SendBatch(*c.VideoTrack(), batch));
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return c.offererRtp.size() >= 3; }, 1s));

  batch.Clear();
  const std::vector<std::vector<std::uint8_t>> payloads = {
      std::vector<std::uint8_t>(40, 1), std::vector<std::uint8_t>(700, 2), std::vector<std::uint8_t>(1100, 3)};
  for (std::uint16_t i = 0; i < 3; ++i) batch.Add(std::uint16_t(203 + i), 6000, i == 2, payloads[i]);
  // The first two are lost on the way; the third arrives.
  ASSERT_FALSE(c.SendBatch(*c.VideoTrack(), batch, 2));
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return receivedWithSequence(c, 205).has_value(); }, 1s));
  const RtpPacket third = *receivedWithSequence(c, 205);
  EXPECT_EQ(std::vector<std::uint8_t>(third.payload.begin(), third.payload.end()), payloads[2]);

  // The resends come from the history, which must hold this unit's bytes.
  base::Result<std::vector<std::uint8_t>> nack = BuildNack(0x99, kVideoSsrc, std::vector<std::uint16_t>{203, 204});
  ASSERT_TRUE(nack);
  c.Offerer().SendRtcp(*nack, c.Now());
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return receivedWithSequence(c, 204).has_value(); }, 1s));
  for (std::uint16_t i = 0; i < 2; ++i) {
    const std::optional<RtpPacket> p = receivedWithSequence(c, std::uint16_t(203 + i));
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), payloads[i]) << i;
    EXPECT_EQ(p->timestamp, 6000u);
    EXPECT_FALSE(p->marker);
  }
  EXPECT_EQ(c.offererRejectedRtp, 0u);
}

// Transport-wide feedback that reports the video's packets lost brings the
// estimate down from the estimator's start; before any feedback nothing is known.
TEST(ConnectionCore, TransportFeedbackMovesTheEstimate) {
  auto h = connected();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  EXPECT_EQ(c.Answerer().Link().estimate, 0);
  std::uint16_t seq = 0;
  for (std::uint8_t round = 0; round < 2; ++round) {
    const std::size_t first = c.offererRtp.size();
    sendVideo(c, seq, std::uint16_t(seq + 100), 1000);
    seq = std::uint16_t(seq + 100);
    ASSERT_TRUE(c.Run([&] { return c.offererRtp.size() >= first + 100; }, 1s));
    std::optional<std::uint16_t> base = ParseRtp(c.offererRtp[first])->TransportSequence(recordingStage::kTwccId);
    ASSERT_TRUE(base);
    TransportFeedback f{0x99, kVideoSsrc, *base, 0, round, std::vector<PacketStatus>(100, PacketStatus::kNotReceived),
                        {}};
    base::Result<std::vector<std::uint8_t>> packet = BuildRtcp(std::vector<RtcpPacket>{f});
    ASSERT_TRUE(packet);
    c.Offerer().SendRtcp(*packet, c.Now());
    c.Flush();
    ASSERT_TRUE(c.Run([&] { return c.Answerer().Link().figures.transport_feedback > round; }, 1s));
  }
  const std::int64_t estimate = c.Answerer().Link().estimate;
  EXPECT_GT(estimate, 0);
  EXPECT_LT(estimate, 4'000'000);
}

// The viewer's reception report answering a sender report gives the loss and
// the round trip, two network latencies, on the connection's anchored clock.
TEST(ConnectionCore, ReceptionReportsGiveLossAndRoundTrip) {
  auto h = connected();
  ASSERT_TRUE(h);
  CoreHarness& c = *h;
  EXPECT_FALSE(c.Answerer().Link().figures.reported);
  EXPECT_EQ(c.Answerer().Link().figures.loss, -1);
  sendVideo(c, 0, 1);
  std::optional<SenderReport> sr;
  ASSERT_TRUE(c.Run(
      [&] {
        for (const Bytes& b : c.offererRtcp) {
          for (auto& p : ParseRtcp(b)) {
            if (p && std::holds_alternative<SenderReport>(*p)) sr = std::get<SenderReport>(*p);
          }
        }
        return sr.has_value();
      },
      2s));
  ReportBlock block{.ssrc = kVideoSsrc, .fraction_lost = 64, .lsr = CompactNTP(sr->ntp_time), .dlsr = 0};
  base::Result<std::vector<std::uint8_t>> rr = BuildReceiverReport(ReceiverReport{0x99, {block}});
  ASSERT_TRUE(rr);
  c.Offerer().SendRtcp(*rr, c.Now());
  c.Flush();
  ASSERT_TRUE(c.Run([&] { return c.Answerer().Link().figures.reported; }, 1s));
  const LinkFigures f = c.Answerer().Link().figures;
  EXPECT_EQ(f.loss, 0.25);
  EXPECT_GE(f.rtt, 39ms);
  EXPECT_LE(f.rtt, 45ms);
}

// The owner hears of the viewer's RTCP only what asks for a key frame: a PLI or
// a FIR is one request (for the whole compound); reports and REMB are none.
TEST(ConnectionCore, KeyframeRequestsAreTheOwnersEvent) {
  struct rtcpCase {
    std::string name;
    std::vector<std::uint8_t> packet;
    int requests;
  };
  base::Result<std::vector<std::uint8_t>> remb = BuildRemb(0x99, 2'500'000, std::vector<std::uint32_t>{kVideoSsrc});
  base::Result<std::vector<std::uint8_t>> rr = BuildReceiverReport(ReceiverReport{0x99, {}});
  ASSERT_TRUE(remb && rr);
  std::vector<std::uint8_t> pliAndFir = BuildPli(0x99, kVideoSsrc);
  const std::vector<std::uint8_t> fir = BuildFir(0x99, kVideoSsrc, 1);
  pliAndFir.insert(pliAndFir.end(), fir.begin(), fir.end());
  const std::vector<rtcpCase> cases = {
      {"pli", BuildPli(0x99, kVideoSsrc), 1},
      {"fir", BuildFir(0x99, kVideoSsrc, 1), 1},
      {"pli and fir in one compound", pliAndFir, 1},
      {"remb", *remb, 0},
      {"receiver report", *rr, 0},
  };
  for (const rtcpCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = connected();
    ASSERT_TRUE(h);
    CoreHarness& c = *h;
    const std::size_t before = c.events.size();
    const std::uint64_t undecodable = c.Answerer().Counters().undecodable_rtcp;
    // A PLI behind the case's packet, in a compound of its own, marks its arrival.
    c.Offerer().SendRtcp(tc.packet, c.Now());
    c.Offerer().SendRtcp(BuildPli(0x99, kVideoSsrc), c.Now());
    c.Flush();
    auto requests = [&] {
      int n = 0;
      for (std::size_t i = before; i < c.events.size(); ++i)
        n += std::holds_alternative<CoreKeyframeRequest>(c.events[i]);
      return n;
    };
    ASSERT_TRUE(c.Run([&] { return requests() >= tc.requests + 1; }, 1s));
    c.Flush();
    EXPECT_EQ(requests(), tc.requests + 1);
    EXPECT_EQ(c.Answerer().Counters().undecodable_rtcp, undecodable);
  }
}

}  // namespace
}  // namespace fernlight::webrtc
