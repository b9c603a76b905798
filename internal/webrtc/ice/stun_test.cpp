#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "internal/webrtc/ice/stun_message.h"

namespace fernlight::webrtc::stun {
namespace {

using boost::asio::ip::make_address;

Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The published STUN test vectors (RFC 5769).
const Bytes kSampleRequest = Hex(R"(
  00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
  00 24 00 04 6e 00 01 ff
  80 29 00 08 93 2f f9 b1 51 26 3b 36
  00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
  00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
  80 28 00 04 e5 7a 3b cf)");

const Bytes kSampleIPv4Response = Hex(R"(
  01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 08 00 01 a1 47 e1 12 a6 43
  00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
  80 28 00 04 c0 7d 4c 96)");

const Bytes kSampleIPv6Response = Hex(R"(
  01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
  00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
  80 28 00 04 c8 fb 0b 4c)");

const Bytes kSampleLongTerm = Hex(R"(
  00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
  00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
  00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46
  53 54 76 79 36 34 73 41
  00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
  00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");

const std::string kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

TransactionId IdOf(const Bytes& raw) {
  TransactionId id{};
  std::copy_n(raw.begin() + 8, 12, id.begin());
  return id;
}

TEST(StunVectors, SampleRequestDecodesVerifiesAndEncodesByteForByte) {
  auto m = Decode(kSampleRequest);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Is(Method::kBinding, Class::kRequest));
  EXPECT_TRUE(m->has_integrity);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_EQ(m->GetString(attr::kSoftware).value(), "STUN test client");
  EXPECT_EQ(m->GetString(attr::kUsername).value(), "evtj:h6vY");
  EXPECT_EQ(m->GetUint32(attr::kPriority).value(), 0x6e0001ffu);
  EXPECT_EQ(m->GetUint64(attr::kIceControlled).value(), 0x932ff9b151263b36ull);
  EXPECT_TRUE(CheckIntegrity(kSampleRequest, ShortTermKey(kShortTermPassword)));
  auto bad = CheckIntegrity(kSampleRequest, ShortTermKey("VOkJxbRl1RmTxUk/WvJxBT"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrIntegrityMismatch));

  // The vector pads with spaces; built from typed helpers it comes out the same.
  Message built(Method::kBinding, Class::kRequest, IdOf(kSampleRequest));
  built.AddString(attr::kSoftware, "STUN test client");
  built.AddUint32(attr::kPriority, 0x6e0001ff);
  built.AddUint64(attr::kIceControlled, 0x932ff9b151263b36ull);
  built.AddString(attr::kUsername, "evtj:h6vY");
  const Bytes key = ShortTermKey(kShortTermPassword);
  EXPECT_EQ(Encode(built, ByteView(key), true, 0x20), kSampleRequest);
}

TEST(StunVectors, IPv4AndIPv6Responses) {
  struct Case {
    const Bytes* raw;
    std::string address;
  };
  for (const Case& c :
       {Case{&kSampleIPv4Response, "192.0.2.1"}, Case{&kSampleIPv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    SCOPED_TRACE(c.address);
    auto m = Decode(*c.raw);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_TRUE(m->Is(Method::kBinding, Class::kSuccess));
    EXPECT_EQ(m->GetString(attr::kSoftware).value(), "test vector");
    auto ep = m->GetXorAddress(attr::kXorMappedAddress);
    ASSERT_TRUE(ep) << ep.error().Text();
    EXPECT_EQ(*ep, Endpoint(make_address(c.address), 32853));
    EXPECT_TRUE(CheckIntegrity(*c.raw, ShortTermKey(kShortTermPassword)));

    Message built(Method::kBinding, Class::kSuccess, IdOf(*c.raw));
    built.AddString(attr::kSoftware, "test vector");
    built.AddXorAddress(attr::kXorMappedAddress, *ep);
    const Bytes key = ShortTermKey(kShortTermPassword);
    EXPECT_EQ(Encode(built, ByteView(key), true, 0x20), *c.raw);
  }
}

TEST(StunVectors, LongTermCredentials) {
  auto m = Decode(kSampleLongTerm);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->has_integrity);
  EXPECT_FALSE(m->has_fingerprint);
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->GetString(attr::kUsername).value(), user);
  EXPECT_EQ(m->GetString(attr::kNonce).value(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m->GetString(attr::kRealm).value(), "example.org");
  // The password after SASLprep.
  const Bytes key = LongTermKey(user, "example.org", "TheMatrIX");
  EXPECT_TRUE(CheckIntegrity(kSampleLongTerm, key));
  EXPECT_FALSE(CheckIntegrity(kSampleLongTerm, LongTermKey(user, "example.org", "TheMatrix")));

  Message built(Method::kBinding, Class::kRequest, IdOf(kSampleLongTerm));
  built.AddString(attr::kUsername, user);
  built.AddString(attr::kNonce, "f//499k954d6OL34oL9FSTvy64sA");
  built.AddString(attr::kRealm, "example.org");
  EXPECT_EQ(Encode(built, ByteView(key), false), kSampleLongTerm);
}

TEST(StunVectors, LongTermKeyIsMd5OfUserRealmPassword) {
  // md5("user:realm:pass")
  EXPECT_EQ(LongTermKey("user", "realm", "pass"), Hex("8493fbc53ba582fb4c044c456bdc40eb"));
}

TEST(StunType, MethodAndClassBits) {
  struct Case {
    Method m;
    Class c;
    std::uint16_t type;
  };
  const Case cases[] = {
      {Method::kBinding, Class::kRequest, 0x0001},          {Method::kBinding, Class::kIndication, 0x0011},
      {Method::kBinding, Class::kSuccess, 0x0101},          {Method::kBinding, Class::kError, 0x0111},
      {Method::kAllocate, Class::kError, 0x0113},           {Method::kRefresh, Class::kSuccess, 0x0104},
      {Method::kSend, Class::kIndication, 0x0016},          {Method::kData, Class::kIndication, 0x0017},
      {Method::kCreatePermission, Class::kRequest, 0x0008}, {Method::kChannelBind, Class::kSuccess, 0x0109},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageType(c.m, c.c), c.type);
    const SplitType s = SplitMessageType(c.type);
    EXPECT_EQ(s.method, static_cast<std::uint16_t>(c.m));
    EXPECT_EQ(s.cls, c.c);
  }
  // Every 12-bit method survives the interleaving.
  for (std::uint16_t m = 0; m < 0x1000; ++m) {
    for (Class c : {Class::kRequest, Class::kIndication, Class::kSuccess, Class::kError}) {
      const SplitType s = SplitMessageType(MessageType(static_cast<Method>(m), c));
      ASSERT_EQ(s.method, m);
      ASSERT_EQ(s.cls, c);
    }
  }
}

TEST(StunCodec, RoundTripWithEveryTypedAttribute) {
  Message m(Method::kAllocate, Class::kError, NewTransactionId());
  m.AddXorAddress(attr::kXorPeerAddress, Endpoint(make_address("203.0.113.9"), 1));
  m.AddXorAddress(attr::kXorRelayedAddress, Endpoint(make_address("2001:db8::7"), 65535));
  m.AddAddress(attr::kMappedAddress, Endpoint(make_address("198.51.100.1"), 3478));
  m.AddErrorCode(438);
  m.AddString(attr::kRealm, "example.org");
  m.AddString(attr::kNonce, "n");
  m.AddUint32(attr::kLifetime, 600);
  m.AddChannelNumber(0x4001);
  m.AddRequestedTransport(17);
  m.AddData(Str("hello"));
  m.AddFlag(attr::kUseCandidate);
  const std::uint16_t unknown[] = {0x0042, 0x7FFF};
  m.AddUnknownAttributes(unknown);
  for (bool fp : {false, true}) {
    const Bytes key = LongTermKey("u", "r", "p");
    const Bytes raw = Encode(m, ByteView(key), fp);
    ASSERT_EQ(raw.size() % 4, 0u);
    ASSERT_TRUE(LooksLikeStun(raw));
    auto back = Decode(raw);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->attributes, m.attributes);
    EXPECT_EQ(back->transaction_id, m.transaction_id);
    EXPECT_TRUE(back->Is(Method::kAllocate, Class::kError));
    EXPECT_TRUE(back->has_integrity);
    EXPECT_EQ(back->has_fingerprint, fp);
    EXPECT_TRUE(CheckIntegrity(raw, key));
    EXPECT_EQ(back->GetErrorCode().value(), (ErrorCode{438, "Stale Nonce"}));
    EXPECT_EQ(back->GetXorAddress(attr::kXorRelayedAddress).value(), Endpoint(make_address("2001:db8::7"), 65535));
    EXPECT_EQ(back->GetXorAddress(attr::kXorPeerAddress).value(), Endpoint(make_address("203.0.113.9"), 1));
    EXPECT_EQ(back->GetAddress(attr::kMappedAddress).value(), Endpoint(make_address("198.51.100.1"), 3478));
    EXPECT_EQ(back->GetUint32(attr::kLifetime).value(), 600u);
    EXPECT_EQ(back->GetChannelNumber().value(), 0x4001);
    EXPECT_EQ(back->GetRequestedTransport().value(), 17);
    EXPECT_EQ(back->GetData().value(), Str("hello"));
    EXPECT_TRUE(back->Has(attr::kUseCandidate));
    EXPECT_EQ(back->GetUnknownAttributes().value(), (std::vector<std::uint16_t>{0x0042, 0x7FFF}));
  }
}

TEST(StunCodec, GettersTellMissingFromMalformed) {
  Message m(Method::kBinding, Class::kRequest, TransactionId{});
  auto missing = m.GetUint32(attr::kPriority);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrMissingAttribute));
  EXPECT_EQ(missing.error().Text(), "PRIORITY: attribute missing");

  m.Add(attr::kPriority, Str("abc"));
  m.Add(attr::kIceControlling, Str("1234"));
  m.Add(attr::kXorMappedAddress, Hex("0001a147e112"));
  m.Add(attr::kErrorCode, Hex("00000464"));
  m.Add(attr::kUnknownAttributes, Hex("000102"));
  const std::vector<std::pair<base::Error, std::string>> errors = {
      {m.GetUint32(attr::kPriority).error(), "malformed PRIORITY: 3 bytes instead of 4"},
      {m.GetUint64(attr::kIceControlling).error(), "malformed ICE-CONTROLLING: 4 bytes instead of 8"},
      {m.GetXorAddress(attr::kXorMappedAddress).error(), "malformed XOR-MAPPED-ADDRESS: IPv4 address in 6 bytes"},
      {m.GetErrorCode().error(), "malformed ERROR-CODE: number 100"},
      {m.GetUnknownAttributes().error(), "malformed UNKNOWN-ATTRIBUTES: odd length"},
  };
  for (const auto& [err, text] : errors) {
    EXPECT_FALSE(err.Is(ErrMissingAttribute));
    EXPECT_EQ(err.Text(), text);
  }
  Message fam(Method::kBinding, Class::kSuccess, TransactionId{});
  fam.Add(attr::kXorMappedAddress, Hex("0003a147e112a643"));
  EXPECT_EQ(fam.GetXorAddress(attr::kXorMappedAddress).error().Text(),
            "malformed XOR-MAPPED-ADDRESS: unknown address family 3");
  Message cls(Method::kBinding, Class::kError, TransactionId{});
  cls.Add(attr::kErrorCode, Hex("00000701"));
  EXPECT_EQ(cls.GetErrorCode().error().Text(), "malformed ERROR-CODE: class 7");
}

TEST(StunCodec, UnknownRequiredAttributes) {
  Message m(Method::kBinding, Class::kRequest, TransactionId{});
  m.AddString(attr::kUsername, "a:b");
  m.Add(0x0042, {});
  m.Add(0x0042, {});
  m.Add(0x8042, {});  // comprehension-optional: never reported
  const std::uint16_t known[] = {attr::kUsername};
  EXPECT_EQ(m.UnknownRequired(known), (std::vector<std::uint16_t>{0x0042}));
}

TEST(StunCodec, AttributesAfterIntegrityAreIgnored) {
  Message m(Method::kBinding, Class::kRequest, TransactionId{1, 2, 3});
  m.AddString(attr::kUsername, "a:b");
  const Bytes key = ShortTermKey("pw");
  Bytes raw = Encode(m, ByteView(key), false);
  // Append SOFTWARE after MESSAGE-INTEGRITY and fix the length.
  const Bytes extra = Hex("80220004 74657374");
  raw.insert(raw.end(), extra.begin(), extra.end());
  raw[3] = static_cast<std::uint8_t>(raw.size() - kHeaderSize);
  auto back = Decode(raw);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_FALSE(back->Has(attr::kSoftware));
  EXPECT_TRUE(CheckIntegrity(raw, key));
}

// Each case edits a good message (the sample request) and names the error.
TEST(StunCodec, DecodeRejectsMalformedMessages) {
  struct Case {
    const char* name;
    Bytes raw;
    std::string error;
  };
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes truncated(kSampleRequest.begin(), kSampleRequest.end() - 4);
  Bytes after_fp = kSampleRequest;
  for (std::uint8_t b : Hex("80220000")) after_fp.push_back(b);
  after_fp[3] = static_cast<std::uint8_t>(after_fp.size() - kHeaderSize);
  // A 3-byte SOFTWARE at the end of the message without its padding byte.
  Bytes unpadded = Hex("000100 07 2112a442 000000000000000000000000 80220003 414243");
  Bytes attr_past_end = Hex("000100 08 2112a442 000000000000000000000000 80220008 41424344");
  Bytes bad_fp_size = Hex("000100 08 2112a442 000000000000000000000000 80280002 00000000");
  Bytes bad_mi_size = Hex("000100 08 2112a442 000000000000000000000000 00080004 00000000");

  const Case cases[] = {
      {"empty", {}, "STUN message too short: 0 bytes, the header alone is 20"},
      {"short header", Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19),
       "STUN message too short: 19 bytes, the header alone is 20"},
      {"top bits", with(kSampleRequest, 0, 0x40), "not a STUN message: the first two bits are not zero"},
      {"cookie", with(kSampleRequest, 4, 0x22), "not a STUN message: no magic cookie"},
      {"length not multiple of 4", with(kSampleRequest, 3, 0x57), "STUN message length 87 is not a multiple of 4"},
      {"truncated", truncated, "STUN message length 88 does not match the 84 bytes after the header"},
      {"length too small", with(kSampleRequest, 3, 0x54),
       "STUN message length 84 does not match the 88 bytes after the header"},
      {"attribute past end", attr_past_end, "STUN attribute SOFTWARE of 8 bytes runs past the end (4 left)"},
      {"missing padding", unpadded, "STUN message length 7 is not a multiple of 4"},
      {"bad padding", Hex("000100 08 2112a442 000000000000000000000000 80220005 41424344"),
       "STUN attribute SOFTWARE of 5 bytes runs past the end (4 left)"},
      {"fingerprint wrong", with(kSampleRequest, kSampleRequest.size() - 1, 0xd0), "STUN FINGERPRINT does not match"},
      {"fingerprint size", bad_fp_size, "malformed FINGERPRINT: 2 bytes instead of 4"},
      {"integrity size", bad_mi_size, "malformed MESSAGE-INTEGRITY: 4 bytes instead of 20"},
      {"attribute after fingerprint", after_fp, "STUN attribute SOFTWARE after FINGERPRINT"},
      {"body changed under fingerprint", with(kSampleRequest, 30, 'X'), "STUN FINGERPRINT does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Decode(c.raw);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

TEST(StunCodec, MissingPaddingInsideTheMessage) {
  // Two attributes, the first (3 bytes) without its padding byte: the next attribute
  // is read one byte late and runs past the end.
  Bytes raw = Hex("000100 0c 2112a442 000000000000000000000000 80220003 414243 80220001 44");
  raw[3] = static_cast<std::uint8_t>(raw.size() - kHeaderSize);
  ASSERT_EQ(raw.size() - kHeaderSize, 12u);
  auto m = Decode(raw);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "STUN attribute 0x2200 of 324 bytes runs past the end (0 left)");
}

TEST(StunCodec, CheckIntegrityNeedsTheAttribute) {
  Message m(Method::kBinding, Class::kRequest, TransactionId{});
  const Bytes raw = Encode(m, std::nullopt, true);
  auto r = CheckIntegrity(raw, ShortTermKey("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoIntegrity));
  EXPECT_FALSE(CheckIntegrity(Bytes{1, 2, 3}, ShortTermKey("x")));
}

TEST(StunCodec, LooksLikeStun) {
  EXPECT_TRUE(LooksLikeStun(kSampleRequest));
  EXPECT_FALSE(LooksLikeStun(Bytes(kSampleRequest.begin(), kSampleRequest.end() - 4)));
  Bytes dtls = kSampleRequest;
  dtls[0] = 22;  // a DTLS handshake record
  EXPECT_FALSE(LooksLikeStun(dtls));
  EXPECT_FALSE(LooksLikeStun(Bytes(19, 0)));
  Bytes channel = kSampleRequest;
  channel[0] = 0x40;
  EXPECT_FALSE(LooksLikeStun(channel));
}

TEST(ChannelDataCodec, EncodeDecode) {
  const ChannelData cd{0x4ABC, Str("hello")};
  const Bytes udp = EncodeChannelData(cd, false);
  EXPECT_EQ(udp, Hex("4abc0005 68656c6c6f"));
  const Bytes stream = EncodeChannelData(cd, true);
  EXPECT_EQ(stream, Hex("4abc0005 68656c6c6f 000000"));
  for (const Bytes* raw : {&udp, &stream}) {
    EXPECT_TRUE(LooksLikeChannelData(*raw));
    auto back = DecodeChannelData(*raw);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, cd);
  }
  EXPECT_EQ(DecodeChannelData(Hex("40000000")).value(), (ChannelData{0x4000, {}}));
}

TEST(ChannelDataCodec, RejectsBadFrames) {
  struct Case {
    Bytes raw;
    std::string error;
  };
  const Case cases[] = {
      {Hex("4000"), "ChannelData too short: 2 bytes"},
      {Hex("3fff0000"), "ChannelData channel 0x3FFF outside 0x4000-0x4FFF"},
      {Hex("50000000"), "ChannelData channel 0x5000 outside 0x4000-0x4FFF"},
      {Hex("40000005 6869"), "ChannelData of 5 bytes truncated to 2"},
      {Hex("40000001 68000000 00"), "ChannelData of 1 bytes followed by 4 more"},
  };
  for (const Case& c : cases) {
    auto r = DecodeChannelData(c.raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(StreamFraming, FrameSizes) {
  EXPECT_EQ(StreamFrameSize({}).value(), std::nullopt);
  EXPECT_EQ(StreamFrameSize(ByteView(kSampleRequest).first(7)).value(), std::nullopt);
  EXPECT_EQ(StreamFrameSize(ByteView(kSampleRequest).first(8)).value(), kSampleRequest.size());
  EXPECT_EQ(StreamFrameSize(Hex("4001")).value(), std::nullopt);
  EXPECT_EQ(StreamFrameSize(Hex("40010005")).value(), 12u);
  EXPECT_EQ(StreamFrameSize(Hex("40010008")).value(), 12u);
  auto bad = StreamFrameSize(Hex("80"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "stream frame is neither STUN nor ChannelData (first byte 0x80)");
  EXPECT_FALSE(StreamFrameSize(Hex("0001000000000000")));
}

}  // namespace
}  // namespace fernlight::webrtc::stun
