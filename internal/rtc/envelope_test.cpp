#include "internal/rtc/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace fernlight::rtc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Servers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"urls":["stun:stun.example.org"]})";
  }
  return out + "]";
}

TEST(Parse, Accepts) {
  struct Case {
    const char* name;
    std::string text;
    Envelope want;
  };
  const Case cases[] = {
      {"bye", R"({"v":1,"kind":"bye"})", {1, "bye"}},
      {"white space around", " \r\n\t{ \"v\" : 1 , \"kind\" : \"bye\" } \n\t\r ", {1, "bye"}},
      {"offer", R"({"v":1,"kind":"offer","sdp":"v=0\r\n<&>"})", {1, "offer", "v=0\r\n<&>"}},
      {"answer", R"({"v":1,"kind":"answer","sdp":"v=0"})", {1, "answer", "v=0"}},
      {"candidate",
       R"({"v":1,"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":65535}})",
       {1, "candidate", "", Candidate{"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 65535}}},
      {"names in other letter cases",
       R"({"V":1,"KIND":"candidate","Candidate":{"CANDIDATE":"c","SdpMid":"x","sdpmlineindex":2}})",
       {1, "candidate", "", Candidate{"c", "x", 2}}},
      {"the later of two members counts", R"({"v":2,"kind":"offer","v":1,"kind":"bye"})", {1, "bye"}},
      {"a second candidate object is read over the first",
       R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","sdpMid":"0"},"candidate":{"sdpMLineIndex":3}})",
       {1, "candidate", "", Candidate{"c", "0", 3}}},
      {"a second list replaces the first",
       R"({"v":1,"kind":"bye","ice":[{"urls":["stun:a"]},{"urls":["stun:b"]}],"ice":[{"urls":["turn:c"]}]})",
       {1, "bye", "", std::nullopt, {ICEServer{{"turn:c"}, "", ""}}}},
      {"null leaves scalars and empties the rest",
       R"({"v":1,"kind":"bye","sdp":"x","sdp":null,"v":null,"kind":null,"candidate":null,"ice":null})",
       {1, "bye", "x"}},
      {"ICE servers",
       R"({"v":1,"kind":"offer","sdp":"v=0","ice":[{"urls":["stun:a","TURNS:b:443?transport=tcp"],"username":"u","credential":"p"},{"urls":["Turn:c"]}]})",
       {1,
        "offer",
        "v=0",
        std::nullopt,
        {ICEServer{{"stun:a", "TURNS:b:443?transport=tcp"}, "u", "p"}, ICEServer{{"Turn:c"}, "", ""}}}},
      {"eight ICE servers",
       R"({"v":1,"kind":"bye","ice":)" + Servers(8) + "}",
       {1, "bye", "", std::nullopt, std::vector<ICEServer>(8, ICEServer{{"stun:stun.example.org"}, "", ""})}},
      {"escapes and brackets in text",
       R"({"v":1,"kind":"offer","sdp":"}{\"][\\ \u00e9"})",
       {1, "offer", "}{\"][\\ \xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Parse, Refuses) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the whole error text
  };
  const Case cases[] = {
      {"version 2", R"({"v":2,"kind":"bye"})", "unsupported envelope version 2"},
      {"no version", R"({"kind":"bye"})", "unsupported envelope version 0"},
      {"negative version", R"({"v":-1,"kind":"bye"})", "unsupported envelope version -1"},
      {"null", "null", "unsupported envelope version 0"},
      {"version minus zero", R"({"v":-0,"kind":"bye"})", "unsupported envelope version 0"},
      {"kind with a capital", R"({"v":1,"kind":"Bye"})", "unknown envelope kind \"Bye\""},
      {"no kind", R"({"v":1})", "unknown envelope kind \"\""},
      {"kind with a control character", "{\"v\":1,\"kind\":\"b\\u0000\"}", "unknown envelope kind \"b\\x00\""},
      {"offer of white space", R"({"v":1,"kind":"offer","sdp":" \r\n\t"})", "offer without sdp"},
      {"answer without sdp", R"({"v":1,"kind":"answer"})", "answer without sdp"},
      {"offer of other white space", "{\"v\":1,\"kind\":\"offer\",\"sdp\":\"\\u00a0\\u2003\"}", "offer without sdp"},
      {"candidate null", R"({"v":1,"kind":"candidate","candidate":null})", "candidate without a candidate"},
      {"candidate absent", R"({"v":1,"kind":"candidate"})", "candidate without a candidate"},
      {"candidate of spaces", R"({"v":1,"kind":"candidate","candidate":{"candidate":"   ","sdpMid":"0"}})",
       "candidate without a candidate"},
      {"nine ICE servers", R"({"v":1,"kind":"bye","ice":)" + Servers(9) + "}",
       "9 ICE servers is more than the 8 allowed"},
      {"empty URL list", R"({"v":1,"kind":"bye","ice":[{"urls":[]}]})", "ICE server without urls"},
      {"no URL list", R"({"v":1,"kind":"bye","ice":[{"username":"u"}]})", "ICE server without urls"},
      {"null server", R"({"v":1,"kind":"bye","ice":[null]})", "ICE server without urls"},
      {"URL without a colon", R"({"v":1,"kind":"bye","ice":[{"urls":["stun.example.org"]}]})",
       "ICE url \"stun.example.org\" has no scheme"},
      {"null URL", R"({"v":1,"kind":"bye","ice":[{"urls":[null]}]})", "ICE url \"\" has no scheme"},
      {"other scheme", R"({"v":1,"kind":"bye","ice":[{"urls":["stun:a","http://example.org"]}]})",
       "ICE url \"http://example.org\" is not stun or turn"},
      {"a later server", R"({"v":1,"kind":"bye","ice":[{"urls":["turn:a"]},{"urls":[]}]})", "ICE server without urls"},
      // The checks run in order: the first failure is the one reported.
      {"version before kind", R"({"v":3,"kind":"nope"})", "unsupported envelope version 3"},
      {"kind before ICE", R"({"v":1,"kind":"nope","ice":)" + Servers(9) + "}", "unknown envelope kind \"nope\""},
      {"count before URLs", R"({"v":1,"kind":"bye","ice":[{"urls":[]},{},{},{},{},{},{},{},{}]})",
       "9 ICE servers is more than the 8 allowed"},
      {"trailing object", R"({"v":1,"kind":"bye"}{"v":1,"kind":"bye"})", "trailing data after the envelope"},
      {"trailing text", R"({"v":1,"kind":"bye"} x)", "trailing data after the envelope"},
      {"trailing brace", R"({"v":1,"kind":"bye"}})", "trailing data after the envelope"},
      {"trailing data before the version", R"({"v":2,"kind":"bye"} 1)", "trailing data after the envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Parse, Unreadable) {
  struct Case {
    const char* name;
    std::string text;
    std::string detail;  // part of the decoder's message
  };
  const Case cases[] = {
      {"unknown member", R"({"v":1,"kind":"bye","extra":1})", "unknown field \"extra\""},
      {"unknown member in a candidate",
       R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","usernameFragment":"u"}})",
       "unknown field \"usernameFragment\" in candidate"},
      {"unknown member in a server", R"({"v":1,"kind":"bye","ice":[{"urls":["stun:a"],"credentialType":"password"}]})",
       "unknown field \"credentialType\" in ICE server"},
      {"version as text", R"({"v":"1","kind":"bye"})", "field \"v\": want an integer, got text"},
      {"version with a fraction", R"({"v":1.0,"kind":"bye"})", "field \"v\": want an integer, got the number 1.0"},
      {"version with an exponent", R"({"v":1e0,"kind":"bye"})", "want an integer"},
      {"version too large", R"({"v":9223372036854775808,"kind":"bye"})", "want an integer"},
      {"version true", R"({"v":true,"kind":"bye"})", "want an integer, got true"},
      {"kind a number", R"({"v":1,"kind":5})", "field \"kind\": want text, got the number 5"},
      {"sdp a list", R"({"v":1,"kind":"offer","sdp":[]})", "field \"sdp\": want text, got an array"},
      {"candidate text", R"({"v":1,"kind":"candidate","candidate":"candidate:1"})",
       "field \"candidate\": want an object, got text"},
      {"candidate line a number", R"({"v":1,"kind":"candidate","candidate":{"candidate":1}})",
       "field \"candidate.candidate\""},
      {"line index negative", R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
       "field \"candidate.sdpMLineIndex\": want an integer from 0 to 65535, got the number -1"},
      {"line index minus zero", R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":-0}})",
       "want an integer from 0 to 65535"},
      {"line index too large", R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
       "want an integer from 0 to 65535"},
      {"line index a fraction", R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":1.5}})",
       "want an integer from 0 to 65535"},
      {"line index as text", R"({"v":1,"kind":"candidate","candidate":{"candidate":"c","sdpMLineIndex":"0"}})",
       "want an integer from 0 to 65535, got text"},
      {"ice an object", R"({"v":1,"kind":"bye","ice":{}})", "field \"ice\": want a list of ICE servers, got an object"},
      {"ice of texts", R"({"v":1,"kind":"bye","ice":["stun:a"]})", "want a list of ICE servers, got text"},
      {"urls a text", R"({"v":1,"kind":"bye","ice":[{"urls":"stun:a"}]})",
       "field \"ice.urls\": want a list of text, got text"},
      {"urls of numbers", R"({"v":1,"kind":"bye","ice":[{"urls":[1]}]})", "want a list of text, got the number 1"},
      {"username a number", R"({"v":1,"kind":"bye","ice":[{"urls":["stun:a"],"username":5}]})",
       "field \"ice.username\""},
      {"a list", "[]", "want an object, got an array"},
      {"a text", R"("bye")", "want an object, got text"},
      {"a text and more", R"("bye" x)", "malformed_json"},
      {"null and more", "null x", "malformed_json"},
      {"empty", "", "malformed_json"},
      {"white space only", " \n ", "malformed_json"},
      {"not closed", R"({"v":1,"kind":"bye")", "malformed_json"},
      {"text not closed", R"({"v":1,"kind":"bye)", "malformed_json"},
      {"single quotes", R"({'v':1})", "malformed_json"},
      {"a bad first value and trailing data", R"({"v":"1"} x)", "field \"v\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("unreadable envelope: "));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.detail));
  }
}

TEST(Parse, SizeLimit) {
  std::string text = R"({"v":1,"kind":"bye"})";
  text.resize(kMaxEnvelopeSize, ' ');
  auto got = Parse(text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Kind, "bye");

  text += ' ';
  got = Parse(text);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooLarge));
  EXPECT_EQ(got.error().Text(), "signalling envelope exceeds 16 KB");
  // Refused before any decoding: bad JSON of that size is still "too large".
  got = Parse(std::string(kMaxEnvelopeSize + 1, '{'));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooLarge));
}

TEST(Marshal, Writes) {
  struct Case {
    const char* name;
    Envelope e;
    std::string want;
  };
  const Case cases[] = {
      {"bye with version 0", {0, "bye"}, R"({"v":1,"kind":"bye"})"},
      {"other versions as they are", {2, "bye"}, R"({"v":2,"kind":"bye"})"},
      {"offer, no HTML escapes",
       {1, "offer", "v=0\r\na=x:<&>\"\\\x01"},
       R"({"v":1,"kind":"offer","sdp":"v=0\r\na=x:<&>\"\\\u0001"})"},
      {"candidate with empty mid",
       {1, "candidate", "", Candidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "", 0}},
       R"({"v":1,"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"","sdpMLineIndex":0}})"},
      {"everything",
       {1,
        "offer",
        "s",
        Candidate{"c", "m", 65535},
        {ICEServer{{"turn:a", "turns:b"}, "u", "p"}, ICEServer{{"stun:c"}, "", ""}, ICEServer{{}, "", "only"}}},
       R"({"v":1,"kind":"offer","sdp":"s","candidate":{"candidate":"c","sdpMid":"m","sdpMLineIndex":65535},)"
       R"("ice":[{"urls":["turn:a","turns:b"],"username":"u","credential":"p"},{"urls":["stun:c"]},{"urls":[],"credential":"only"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Marshal(c.e);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Marshal, SizeLimit) {
  const std::string frame = R"({"v":1,"kind":"offer","sdp":""})";
  Envelope e{1, "offer", std::string(kMaxEnvelopeSize - frame.size(), 'x')};
  auto got = Marshal(e);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), kMaxEnvelopeSize);
  EXPECT_TRUE(Parse(*got));

  e.SDP += 'x';
  got = Marshal(e);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooLarge));
  // Escapes count: 3,000 line breaks are 6,000 bytes written.
  e.SDP = std::string(8200, '\n');
  EXPECT_FALSE(Marshal(e));
}

TEST(Marshal, ReadsBack) {
  const Envelope cases[] = {
      {1, "bye"},
      {1, "offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n\xe2\x80\xa8"},
      {1, "candidate", "", Candidate{"candidate:1 1 udp 1 ::1 9 typ host", "0", 1}},
      {1, "answer", "v=0", std::nullopt, {ICEServer{{"stun:a"}, "u", ""}}},
  };
  for (const Envelope& e : cases) {
    auto text = Marshal(e);
    ASSERT_TRUE(text);
    auto back = Parse(*text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, e);
  }
}

}  // namespace
}  // namespace fernlight::rtc
