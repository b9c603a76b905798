#include "internal/webrtc/sctp/data_channel.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/event_recorder.h"
#include "internal/webrtc/sctp/fake_sctp_link.h"

namespace fernlight::webrtc {
namespace {

using testing::FakeNow;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes ChannelPattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

using ChannelRecorder = base::EventRecorder<DataChannelEvent>;

// "us" answers as the product does (DTLS client); "viewer" plays the browser.
class Ends {
 public:
  explicit Ends(SctpOptions sctp = {}) {
    auto u = DataChannelTransport::Create({.sctp = sctp, .dtls_client = true}, link.SinkOfA());
    auto v = DataChannelTransport::Create({.sctp = sctp, .dtls_client = false}, link.SinkOfB());
    EXPECT_TRUE(u.has_value());
    EXPECT_TRUE(v.has_value());
    us = std::move(*u);
    viewer = std::move(*v);
    link.a = us.get();
    link.b = viewer.get();
  }

  template <class Pred>
  bool RunUntil(Pred done, base::Duration limit = std::chrono::seconds(10)) {
    return link.RunUntil(
        [&] {
          eu.Take(us.get());
          ev.Take(viewer.get());
          return done();
        },
        limit);
  }
  void Run(base::Duration d) {
    link.Run(d);
    eu.Take(us.get());
    ev.Take(viewer.get());
  }

  bool Connect() {
    EXPECT_FALSE(us->Start(FakeNow()));
    EXPECT_FALSE(viewer->Start(FakeNow()));
    return RunUntil([&] { return us->connected() && viewer->connected(); });
  }

  // The viewer opens a channel and we see it open.
  std::uint16_t Open(const DataChannelParams& params) {
    auto id = viewer->OpenChannelForTesting(params);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    if (!id) return 0;
    std::size_t before = eu.Count<DataChannelOpened>();
    EXPECT_TRUE(RunUntil([&] { return eu.Count<DataChannelOpened>() > before; }));
    return *id;
  }

  testing::FakeSctpLink<DataChannelTransport> link;
  std::unique_ptr<DataChannelTransport> us;
  std::unique_ptr<DataChannelTransport> viewer;
  ChannelRecorder eu;
  ChannelRecorder ev;
};

TEST(DataChannelOpenTest, EncodesAndParsesEveryChannelType) {
  const std::vector<DataChannelParams> cases = {
      {.label = "control"},
      {.label = "", .protocol = ""},
      {.label = "ünïcode", .protocol = "json", .ordered = false},
      {.label = "rexmit", .max_retransmits = 3},
      {.label = "rexmit-unordered", .ordered = false, .max_retransmits = 0},
      {.label = "timed", .max_lifetime_ms = 1500, .priority = 512},
      {.label = "timed-unordered", .protocol = "p", .ordered = false, .max_lifetime_ms = 0, .priority = 128},
  };
  for (const auto& c : cases) {
    Bytes wire = EncodeDataChannelOpen(c);
    auto parsed = ParseDataChannelOpen(wire);
    ASSERT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->label, c.label);
    EXPECT_EQ(parsed->protocol, c.protocol);
    EXPECT_EQ(parsed->ordered, c.ordered) << c.label;
    EXPECT_EQ(parsed->max_retransmits, c.max_retransmits) << c.label;
    EXPECT_EQ(parsed->max_lifetime_ms, c.max_lifetime_ms) << c.label;
    EXPECT_EQ(parsed->priority, c.priority) << c.label;
  }
}

TEST(DataChannelOpenTest, WireLayoutIsTheRFCs) {
  Bytes wire = EncodeDataChannelOpen(
      {.label = "ab", .protocol = "x", .ordered = false, .max_retransmits = 0x01020304, .priority = 0x0100});
  Bytes want = {0x03, 0x81, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0x00, 0x01, 'a', 'b', 'x'};
  EXPECT_EQ(wire, want);
}

TEST(DataChannelOpenTest, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "too short"},
      {"header cut", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "too short"},
      {"ack, not open", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not DATA_CHANNEL_OPEN"},
      {"unknown channel type", {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown data channel type"},
      {"label past the end", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 'a', 'b'}, "overrun"},
      {"protocol past the end", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xFF, 0xFF, 'a'}, "overrun"},
  };
  for (const auto& c : cases) {
    auto r = ParseDataChannelOpen(c.wire);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(DataChannelTransportTest, ViewerOpensAChannelAndWeAcknowledge) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  EXPECT_EQ(e.eu.Count<DataChannelTransportConnected>(), 1u);
  DataChannelParams params{.label = "vor-control", .protocol = "v1", .ordered = true, .priority = 256};
  std::uint16_t id = e.Open(params);
  EXPECT_EQ(id % 2, 1) << "the DTLS server opens odd streams";
  auto opened = e.eu.All<DataChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].channel.id, id);
  EXPECT_EQ(opened[0].channel.params.label, "vor-control");
  EXPECT_EQ(opened[0].channel.params.protocol, "v1");
  EXPECT_TRUE(opened[0].channel.params.ordered);
  EXPECT_FALSE(opened[0].channel.params.max_retransmits);
  EXPECT_EQ(e.us->State(id), DataChannelTransport::ChannelState::kOpen);
  ASSERT_TRUE(e.us->Channel(id).has_value());
  EXPECT_EQ(e.us->Channel(id)->params.label, "vor-control");
  // The viewer's own channel opened at once.
  EXPECT_EQ(e.ev.Count<DataChannelOpened>(), 1u);
  // A second channel takes the next odd stream.
  std::uint16_t second = e.Open({.label = "files", .ordered = false, .max_retransmits = 2});
  EXPECT_EQ(second, id + 2);
  auto again = e.eu.All<DataChannelOpened>();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_FALSE(again[1].channel.params.ordered);
  EXPECT_EQ(again[1].channel.params.max_retransmits, 2u);
}

TEST(DataChannelTransportTest, TextsAndBinariesBothWaysInOrder) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "c"});
  struct Msg {
    Bytes data;
    bool text;
  };
  const std::vector<Msg> msgs = {
      {B("hello"), true},         {ChannelPattern(3000, 1), false}, {{}, true},       {{}, false},
      {B("{\"t\":\"x\"}"), true}, {Bytes{0}, false},         {Bytes{0}, true}, {ChannelPattern(60000, 2), false},
  };
  for (const auto& m : msgs) {
    ASSERT_FALSE(e.viewer->Send(id, m.data, m.text));
    ASSERT_FALSE(e.us->Send(id, m.data, m.text));
  }
  ASSERT_TRUE(e.RunUntil([&] {
    return e.eu.Count<DataChannelMessage>() == msgs.size() && e.ev.Count<DataChannelMessage>() == msgs.size();
  }));
  for (auto* side : {&e.eu, &e.ev}) {
    auto got = side->All<DataChannelMessage>();
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(got[i].id, id);
      EXPECT_EQ(got[i].data, msgs[i].data) << i;
      EXPECT_EQ(got[i].is_text, msgs[i].text) << i;
    }
  }
}

TEST(DataChannelTransportTest, EmptyMessageGoesAsOneZeroByte) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "c"});
  ASSERT_FALSE(e.us->Send(id, {}, true));
  ASSERT_FALSE(e.us->Send(id, {}, false));
  ASSERT_TRUE(e.RunUntil([&] { return e.ev.Count<DataChannelMessage>() == 2; }));
  auto got = e.ev.All<DataChannelMessage>();
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_TRUE(got[0].is_text);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_FALSE(got[1].is_text);

  // On the wire: PPID 56 and 57, each with one byte 0 in its DATA chunk.
  std::vector<std::pair<std::uint32_t, Bytes>> chunks;
  e.link.filter = [&](Bytes& p, bool from_a) {
    for (std::size_t off = 12; from_a && off + 4 <= p.size();) {
      std::size_t len = p[off + 2] << 8 | p[off + 3];
      if (len < 4 || off + len > p.size()) break;
      if (p[off] == 0 && len >= 16) {
        std::uint32_t ppid = std::uint32_t{p[off + 12]} << 24 | p[off + 13] << 16 | p[off + 14] << 8 | p[off + 15];
        chunks.emplace_back(ppid, Bytes(p.begin() + static_cast<std::ptrdiff_t>(off + 16),
                                        p.begin() + static_cast<std::ptrdiff_t>(off + len)));
      }
      off += (len + 3) & ~std::size_t{3};
    }
    return true;
  };
  ASSERT_FALSE(e.us->Send(id, {}, true));
  ASSERT_FALSE(e.us->Send(id, {}, false));
  ASSERT_TRUE(e.RunUntil([&] { return e.ev.Count<DataChannelMessage>() == 4; }));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::make_pair(kPpidStringEmpty, Bytes{0}));
  EXPECT_EQ(chunks[1], std::make_pair(kPpidBinaryEmpty, Bytes{0}));
}

TEST(DataChannelTransportTest, MessageOfTheMaximumSizeGoesAndALongerOneIsRefused) {
  Ends e(SctpOptions{.remote_max_message_size = kSctpMaxReceiveMessageSize});
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "c"});
  Bytes max = ChannelPattern(kSctpMaxReceiveMessageSize, 5);
  ASSERT_FALSE(e.us->Send(id, max, false));
  auto err = e.us->Send(id, ChannelPattern(kSctpMaxReceiveMessageSize + 1, 6), false);
  EXPECT_THAT(err.Text(), HasSubstr("longer than the peer accepts"));
  ASSERT_FALSE(e.viewer->Send(id, max, false));
  ASSERT_TRUE(
      e.RunUntil([&] { return e.ev.Count<DataChannelMessage>() == 1 && e.eu.Count<DataChannelMessage>() == 1; }));
  EXPECT_EQ(e.ev.All<DataChannelMessage>()[0].data, max);
  EXPECT_EQ(e.eu.All<DataChannelMessage>()[0].data, max);
}

TEST(DataChannelTransportTest, BufferedAmountRisesAndFalls) {
  Ends e(SctpOptions{.remote_max_message_size = kSctpMaxReceiveMessageSize});
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "frames"});
  constexpr int kCount = 24;  // 6 MiB, past usrsctp's 1 MiB and the 4 MiB a caller might allow
  for (int i = 0; i < kCount; ++i)
    ASSERT_FALSE(e.us->Send(id, ChannelPattern(256 * 1024, static_cast<std::uint8_t>(i)), false));
  std::size_t high = e.us->BufferedAmount(id);
  EXPECT_GE(high, kCount * 256 * 1024 - SctpAssociation::kSendBuffer);
  ASSERT_TRUE(e.RunUntil([&] { return e.ev.Count<DataChannelMessage>() == kCount; }, std::chrono::seconds(60)));
  EXPECT_EQ(e.us->BufferedAmount(id), 0u);
  auto lows = e.eu.All<DataChannelBufferedAmountLow>();
  ASSERT_FALSE(lows.empty());
  EXPECT_EQ(lows.back().id, id);
  EXPECT_EQ(lows.back().amount, 0u);
  EXPECT_LT(lows.front().amount, high);
}

TEST(DataChannelTransportTest, ViewerClosingResetsTheChannelOnBothSides) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "c"});
  ASSERT_FALSE(e.viewer->Send(id, B("last words"), true));
  ASSERT_FALSE(e.viewer->CloseChannel(id));
  EXPECT_EQ(e.viewer->State(id), DataChannelTransport::ChannelState::kClosing);
  EXPECT_THAT(e.viewer->Send(id, B("more"), true).Text(), HasSubstr("not open"));
  ASSERT_TRUE(e.RunUntil([&] { return e.eu.Count<DataChannelClosed>() == 1 && e.ev.Count<DataChannelClosed>() == 1; }));
  EXPECT_EQ(e.eu.All<DataChannelClosed>()[0].id, id);
  EXPECT_EQ(e.eu.Count<DataChannelMessage>(), 1u) << "what came before the reset arrived";
  EXPECT_EQ(e.us->State(id), std::nullopt);
  EXPECT_THAT(e.us->Send(id, B("x"), true).Text(), HasSubstr("not open"));
  // The stream is free again for a new channel.
  std::uint16_t again = e.Open({.label = "again"});
  EXPECT_EQ(again, id);
  ASSERT_FALSE(e.us->Send(again, B("hi"), true));
  ASSERT_TRUE(e.RunUntil([&] { return e.ev.Count<DataChannelMessage>() == 1; }));
}

TEST(DataChannelTransportTest, OurCloseWaitsForQueuedMessagesAndClosesBothSides) {
  Ends e(SctpOptions{.remote_max_message_size = 0});
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "c"});
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(e.us->Send(id, ChannelPattern(250 * 1024, static_cast<std::uint8_t>(i)), false));
  ASSERT_FALSE(e.us->CloseChannel(id));
  ASSERT_TRUE(e.RunUntil([&] { return e.eu.Count<DataChannelClosed>() == 1 && e.ev.Count<DataChannelClosed>() == 1; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(e.ev.Count<DataChannelMessage>(), 6u);
}

TEST(DataChannelTransportTest, StrayAndDeprecatedMessagesAreDropped) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "c"});
  SctpAssociation& raw = e.viewer->association();
  // Data on a stream with no channel, the deprecated partial PPIDs, an unknown PPID,
  // a broken OPEN, an OPEN on the stream already in use, a stray ACK.
  ASSERT_FALSE(raw.Send({.stream = 9, .ppid = kPpidString}, B("nobody")));
  ASSERT_FALSE(raw.Send({.stream = id, .ppid = kPpidStringPartial}, B("part")));
  ASSERT_FALSE(raw.Send({.stream = id, .ppid = kPpidBinaryPartial}, B("part")));
  ASSERT_FALSE(raw.Send({.stream = id, .ppid = 99}, B("what")));
  ASSERT_FALSE(raw.Send({.stream = 11, .ppid = kPpidDcep}, Bytes{0x03, 0x00}));
  ASSERT_FALSE(raw.Send({.stream = id, .ppid = kPpidDcep}, EncodeDataChannelOpen({.label = "dup"})));
  ASSERT_FALSE(raw.Send({.stream = 13, .ppid = kPpidDcep}, Bytes{kDataChannelAck}));
  ASSERT_FALSE(raw.Send({.stream = 15, .ppid = kPpidDcep}, Bytes{0x77}));
  ASSERT_FALSE(raw.Send({.stream = id, .ppid = kPpidString}, B("real")));
  ASSERT_TRUE(e.RunUntil([&] { return e.eu.Count<DataChannelMessage>() == 1; }));
  e.Run(std::chrono::milliseconds(300));
  auto got = e.eu.All<DataChannelMessage>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, B("real"));
  EXPECT_EQ(e.eu.Count<DataChannelOpened>(), 1u);
  EXPECT_EQ(e.us->Channel(id)->params.label, "c");
  EXPECT_EQ(e.us->State(11), std::nullopt);
}

TEST(DataChannelTransportTest, PartlyReliableUnorderedChannelCarriesMessages) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  std::uint16_t id = e.Open({.label = "lossy", .ordered = false, .max_lifetime_ms = 1000});
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(e.us->Send(id, ChannelPattern(100, static_cast<std::uint8_t>(i)), false));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(e.viewer->Send(id, ChannelPattern(100, static_cast<std::uint8_t>(i)), false));
  ASSERT_TRUE(
      e.RunUntil([&] { return e.ev.Count<DataChannelMessage>() == 5 && e.eu.Count<DataChannelMessage>() == 5; }));
}

TEST(DataChannelTransportTest, LostAssociationClosesEveryChannel) {
  Ends e;
  ASSERT_TRUE(e.Connect());
  std::uint16_t one = e.Open({.label = "one"});
  std::uint16_t two = e.Open({.label = "two"});
  e.viewer->Close();
  ASSERT_TRUE(e.RunUntil([&] { return e.eu.Count<DataChannelTransportClosed>() == 1; }));
  auto closed = e.eu.All<DataChannelClosed>();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].id, one);
  EXPECT_EQ(closed[1].id, two);
  EXPECT_TRUE(e.eu.All<DataChannelTransportClosed>()[0].reason);
  EXPECT_THAT(e.us->Send(one, B("x"), true).Text(), HasSubstr("not open"));
}

TEST(DataChannelTransportTest, OpeningBeforeConnectingIsRefused) {
  Ends e;
  EXPECT_FALSE(e.viewer->OpenChannelForTesting({.label = "early"}).has_value());
  EXPECT_THAT(e.us->Send(1, B("x"), true).Text(), HasSubstr("not open"));
  EXPECT_THAT(e.us->CloseChannel(1).Text(), HasSubstr("no data channel"));
}

}  // namespace
}  // namespace fernlight::webrtc
