#include "internal/webrtc/rtp/rtp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fernlight::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RtpPacket, WritesTheWireFormat) {
  RtpHeader h;
  h.marker = true;
  h.payload_type = 102;
  h.sequence_number = 0x1234;
  h.timestamp = 0xDEADBEEF;
  h.ssrc = 0x01020304;
  ASSERT_TRUE(h.extensions.SetTransportSequence(3, 0x0A0B));
  ASSERT_TRUE(h.extensions.SetMid(4, "0"));
  const Bytes payload = {0x65, 0x88};
  auto b = BuildRtp(h, payload);
  ASSERT_TRUE(b) << b.error().Text();
  const Bytes want = {0x90, 0xE6, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF,
                      0x01, 0x02, 0x03, 0x04, 0xBE, 0xDE, 0x00, 0x02,  // one-byte form, two words
                      0x31, 0x0A, 0x0B, 0x40, '0',  0x00, 0x00, 0x00,  // id 3 (2 bytes), id 4 (1 byte), padding
                      0x65, 0x88};
  EXPECT_THAT(*b, ElementsAreArray(want));
  EXPECT_EQ(h.Size(), 24u);
}

TEST(RtpPacket, WritesTwoByteFormPaddingAndCsrcs) {
  RtpHeader h;
  h.payload_type = 111;
  h.csrcs.push_back(0xAABBCCDD);
  h.padding = 3;
  ASSERT_TRUE(h.extensions.Set(20, bytesOf("xyz")));  // id over 14: two-byte form
  auto b = BuildRtp(h, Bytes{0x01});
  ASSERT_TRUE(b);
  const Bytes want = {0xB1, 0x6F, 0,    0,    0,  0, 0,   0,   0,   0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD,
                      0x10, 0x00, 0x00, 0x02, 20, 3, 'x', 'y', 'z', 0, 0, 0, 0x01, 0x00, 0x00, 0x03};
  EXPECT_THAT(*b, ElementsAreArray(want));
}

struct RoundTripCase {
  std::string name;
  std::function<void(RtpHeader&)> fill;
  Bytes payload;
};

TEST(RtpPacket, RoundTrips) {
  const std::vector<RoundTripCase> cases = {
      {"plain", [](RtpHeader&) {}, {1, 2, 3}},
      {"empty payload", [](RtpHeader& h) { h.marker = true; }, {}},
      {"all fields high",
       [](RtpHeader& h) {
         h.marker = true;
         h.payload_type = 127;
         h.sequence_number = 0xFFFF;
         h.timestamp = 0xFFFFFFFF;
         h.ssrc = 0xFFFFFFFF;
       },
       {0xFF}},
      {"fifteen csrcs",
       [](RtpHeader& h) {
         for (std::uint32_t i = 0; i < kRtpMaxCsrcs; ++i) ASSERT_TRUE(h.csrcs.push_back(i * 77));
         ASSERT_FALSE(h.csrcs.push_back(1));
       },
       {9}},
      {"transport sequence and mid",
       [](RtpHeader& h) {
         ASSERT_TRUE(h.extensions.SetTransportSequence(5, 65535));
         ASSERT_TRUE(h.extensions.SetMid(9, "video-1"));
       },
       Bytes(1200, 0x42)},
      {"sixteen-byte one-byte element", [](RtpHeader& h) { ASSERT_TRUE(h.extensions.Set(14, Bytes(16, 7))); }, {1}},
      {"two-byte form for a long value",
       [](RtpHeader& h) {
         ASSERT_TRUE(h.extensions.Set(1, Bytes(17, 3)));
         ASSERT_TRUE(h.extensions.SetTransportSequence(2, 77));
       },
       {1}},
      {"two-byte form for an empty value", [](RtpHeader& h) { ASSERT_TRUE(h.extensions.Set(7, Bytes{})); }, {1}},
      {"two-byte form for a high id", [](RtpHeader& h) { ASSERT_TRUE(h.extensions.Set(255, Bytes(255, 1))); }, {1}},
      {"padding",
       [](RtpHeader& h) {
         h.padding = 200;
         ASSERT_TRUE(h.extensions.SetMid(1, "a"));
       },
       {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h;
    h.payload_type = 96;
    h.sequence_number = 4711;
    h.timestamp = 123456789;
    h.ssrc = 0xCAFEBABE;
    c.fill(h);
    auto b = BuildRtp(h, c.payload);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->size(), h.Size() + c.payload.size() + h.padding);
    auto p = ParseRtp(*b);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->marker, h.marker);
    EXPECT_EQ(p->payload_type, h.payload_type);
    EXPECT_EQ(p->sequence_number, h.sequence_number);
    EXPECT_EQ(p->timestamp, h.timestamp);
    EXPECT_EQ(p->ssrc, h.ssrc);
    EXPECT_EQ(p->csrcs, h.csrcs);
    EXPECT_EQ(p->padding, h.padding);
    EXPECT_THAT(p->payload, ElementsAreArray(c.payload));
    EXPECT_EQ(p->has_extension, !h.extensions.empty());
    for (int id = 1; id <= 255; ++id) {
      auto want = h.extensions.Get(static_cast<std::uint8_t>(id));
      auto got = p->Extension(static_cast<std::uint8_t>(id));
      ASSERT_EQ(want.has_value(), got.has_value()) << "id " << id;
      if (want) {
        EXPECT_THAT(*got, ElementsAreArray(*want)) << "id " << id;
      }
    }
  }
}

TEST(RtpPacket, ReadsTransportSequenceAndMid) {
  RtpHeader h;
  ASSERT_TRUE(h.extensions.SetTransportSequence(3, 0xBEEF));
  ASSERT_TRUE(h.extensions.SetMid(4, "1"));
  auto b = BuildRtp(h, Bytes{1});
  auto p = ParseRtp(*b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TransportSequence(3), 0xBEEF);
  EXPECT_EQ(p->Mid(4), "1");
  EXPECT_EQ(p->TransportSequence(4), std::nullopt);  // one byte long: not a sequence number
  EXPECT_EQ(p->Mid(5), std::nullopt);
}

TEST(RtpPacket, OneByteFormPaddingAndTheStopId) {
  // id 1 (1 byte), two padding bytes, id 2 (2 bytes), then id 15, which ends the block:
  // the bytes after it are not elements.
  const Bytes b = {0x90, 0x60, 0,    1, 0, 0,    0,    1,    0,    0,    0, 1, 0xBE, 0xDE, 0,
                   3,    0x10, 0xAA, 0, 0, 0x21, 0xBB, 0xCC, 0xF0, 0x3F, 0, 0, 0,    0x99};
  auto p = ParseRtp(b);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_THAT(*p->Extension(1), ElementsAreArray({0xAA}));
  EXPECT_THAT(*p->Extension(2), ElementsAreArray({0xBB, 0xCC}));
  EXPECT_EQ(p->Extension(3), std::nullopt);
  EXPECT_THAT(p->payload, ElementsAreArray({0x99}));
}

TEST(RtpPacket, OtherProfilesAreKeptButNotRead) {
  const Bytes b = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0, 1, 0x10, 0xAA, 0, 0, 0x77};
  auto p = ParseRtp(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->extension_profile, 0x1234);
  EXPECT_EQ(p->extension_data.size(), 4u);
  EXPECT_EQ(p->Extension(1), std::nullopt);
  EXPECT_THAT(p->payload, ElementsAreArray({0x77}));
}

TEST(RtpPacket, RefusesBrokenPackets) {
  const Bytes header = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto with = [&](Bytes tail, std::uint8_t first = 0x80) {
    Bytes b = header;
    b[0] = first;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const struct {
    std::string name;
    Bytes packet;
    std::string error;
  } cases[] = {
      {"empty", {}, "shorter than the 12-byte header"},
      {"eleven bytes", Bytes(header.begin(), header.end() - 1), "shorter than the 12-byte header"},
      {"version 1", with({}, 0x40), "version 1, want 2"},
      {"version 3", with({}, 0xC0), "version 3, want 2"},
      {"csrcs past the end", with({0, 0, 0, 1}, 0x82), "2 CSRCs do not fit"},
      {"extension word missing", with({0xBE, 0xDE}, 0x90), "packet ends before it"},
      {"extension longer than the packet", with({0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}, 0x90), "runs past the end"},
      {"element past the block", with({0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}, 0x90), "element 1 of 4 bytes"},
      {"id 0 with a length", with({0xBE, 0xDE, 0, 1, 0x01, 1, 2, 0}, 0x90), "padding id 0"},
      {"two-byte element without length", with({0x10, 0x00, 0, 1, 0, 0, 0, 5}, 0x90), "element 5 has no length"},
      {"two-byte element past the block", with({0x10, 0x00, 0, 1, 5, 3, 1, 2}, 0x90), "element 5 of 3 bytes"},
      {"padding count 0", with({1, 2, 0}, 0xA0), "padding count of 0"},
      {"padding longer than the payload", with({1, 2, 4}, 0xA0), "padding of 4 bytes is longer"},
      {"padding into the extension", with({0xBE, 0xDE, 0, 1, 0x12, 1, 2, 2}, 0xB0), "padding of 2 bytes is longer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRtp(c.packet);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(p.error().Text(), ::testing::StartsWith("rtp: "));
  }
}

TEST(RtpPacket, PaddingCanTakeTheWholePayload) {
  const Bytes b = {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 3};
  auto p = ParseRtp(b);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->payload.empty());
  EXPECT_EQ(p->padding, 3);
}

TEST(RtpPacket, WriteIntoASmallBufferWritesNothing) {
  RtpHeader h;
  ASSERT_TRUE(h.extensions.SetMid(1, "0"));
  Bytes out(h.Size() + 3, 0xEE);
  auto n = WriteRtp(h, Bytes(4, 1), out);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Text(), HasSubstr("does not fit a buffer of 23"));
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  ASSERT_TRUE(WriteRtp(h, Bytes(3, 1), out));  // exactly fits

  h.payload_type = 128;
  auto bad = WriteRtp(h, {}, out);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("payload type 128"));
}

TEST(RtpExtensions, SetReplacesRemoveCompacts) {
  RtpExtensions e;
  ASSERT_TRUE(e.Set(1, bytesOf("aaaa")));
  ASSERT_TRUE(e.Set(2, bytesOf("bb")));
  ASSERT_TRUE(e.Set(3, bytesOf("c")));
  ASSERT_TRUE(e.Set(1, bytesOf("A")));  // replaced: shorter, moved to the end
  EXPECT_EQ(e.size(), 3u);
  EXPECT_EQ(e.Mid(1), "A");
  EXPECT_EQ(e.Mid(2), "bb");
  EXPECT_EQ(e.Mid(3), "c");
  EXPECT_TRUE(e.Remove(2));
  EXPECT_FALSE(e.Remove(2));
  EXPECT_EQ(e.Mid(1), "A");
  EXPECT_EQ(e.Mid(3), "c");
  EXPECT_EQ(e.BlockSize(), 8u);  // 4 + (2 elements of 1 + 1) padded
  e.Clear();
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.BlockSize(), 0u);
}

TEST(RtpExtensions, RefusesWhatDoesNotFitAndKeepsTheOldValue) {
  RtpExtensions e;
  EXPECT_FALSE(e.Set(0, bytesOf("x")));
  EXPECT_FALSE(e.Set(1, Bytes(256, 0)));
  for (int id = 1; id <= static_cast<int>(RtpExtensions::kMaxElements); ++id) {
    ASSERT_TRUE(e.Set(static_cast<std::uint8_t>(id), bytesOf("x")));
  }
  auto full = e.Set(100, bytesOf("x"));
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Text(), HasSubstr("more than 16"));
  EXPECT_TRUE(e.Set(1, bytesOf("y")));  // replacing needs no new element

  RtpExtensions big;
  ASSERT_TRUE(big.Set(1, Bytes(200, 1)));
  auto over = big.Set(2, Bytes(56, 2));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Text(), HasSubstr("over 255 bytes in all"));
  EXPECT_TRUE(big.Set(1, Bytes(255, 3)));  // the old value's room counts
  EXPECT_EQ(big.Get(1)->size(), 255u);
}

TEST(RtpExtensions, ChoosesTheForm) {
  const struct {
    std::uint8_t id;
    std::size_t length;
    bool one_byte;
  } cases[] = {{1, 1, true}, {14, 16, true}, {15, 1, false}, {1, 17, false}, {1, 0, false}};
  for (const auto& c : cases) {
    RtpExtensions e;
    ASSERT_TRUE(e.Set(c.id, Bytes(c.length, 1)));
    EXPECT_EQ(e.OneByteForm(), c.one_byte) << int(c.id) << " " << c.length;
  }
}

}  // namespace
}  // namespace fernlight::webrtc
