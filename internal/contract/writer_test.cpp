#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/contract/json.h"

namespace fernlight::contract {
namespace {

std::string escapedText(std::string_view s, bool html = true) {
  std::string out;
  AppendQuoted(out, s, html);
  return out;
}

TEST(Writer, EscapesTextLikeEncodingJSON) {
  struct {
    std::string name, in, want, wantNoHTML;
  } cases[] = {
      {"plain", "hello", R"("hello")", R"("hello")"},
      {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"named controls", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"other controls", std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")",
       R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"DEL", "\x7F", "\"\x7F\"", "\"\x7F\""},
      {"characters", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"truncated sequence", "a\xC3", R"("a\ufffd")", R"("a\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedText(c.in), c.want) << c.name;
    EXPECT_EQ(escapedText(c.in, false), c.wantNoHTML) << c.name;
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.name;
    EXPECT_EQ(Write(Value(c.in), {.escape_html = false}), c.wantNoHTML) << c.name;
  }
}

TEST(Writer, WritesNumbers) {
  struct {
    Value v;
    std::string want;
  } cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(1.0), "1"},
      {Value(0.1), "0.1"},
      {Value(3.14), "3.14"},
      {Value(12345678.9), "12345678.9"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(-1.5e300), "-1.5e+300"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(1.23456789e-7), "1.23456789e-7"},
      {Value(1e-10), "1e-10"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {*Value::NumberText("1.50"), "1.50"},
      {*Value::NumberText("-0"), "-0"},
      {*Value::NumberText("1E+2"), "1E+2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.v), c.want);
  for (const char* bad : {"", "01", "1.", "+1", "1e", "x", "1 "}) EXPECT_FALSE(Value::NumberText(bad)) << bad;
}

TEST(Writer, WritesCompactlyInTheGivenOrder) {
  const Value hello = Value::Object({
      {"type", "hello"},
      {"computerName", "PC-1"},
      {"programVersion", "0.2.0"},
      {"features", Value::Array({"session_data", "session_privacy_audio", "session_recording", "provider-branding-v1",
                                 "session_resume"})},
  });
  EXPECT_EQ(Write(hello),
            R"({"type":"hello","computerName":"PC-1","programVersion":"0.2.0","features":["session_data",)"
            R"("session_privacy_audio","session_recording","provider-branding-v1","session_resume"]})");
  EXPECT_EQ(Write(hello, {.sorted_keys = true}),
            R"({"computerName":"PC-1","features":["session_data","session_privacy_audio","session_recording",)"
            R"("provider-branding-v1","session_resume"],"programVersion":"0.2.0","type":"hello"})");

  const std::string bye = Write(Value::Object({{"v", 1}, {"kind", "bye"}}));
  EXPECT_EQ(bye, R"({"v":1,"kind":"bye"})");
  EXPECT_EQ(bye.size(), 20u);

  // Sorting is by bytes and reaches nested objects; arrays keep their order.
  const Value nested = Value::Object({{"b", Value::Object({{"z", 1}, {"Z", 2}, {"\xC3\xA9", 3}, {"a", 4}})},
                                      {"a", Value::Array({Value::Object({{"y", 1}, {"x", 2}}), 3})},
                                      {"", nullptr}});
  EXPECT_EQ(Write(nested, {.sorted_keys = true}),
            "{\"\":null,\"a\":[{\"x\":2,\"y\":1},3],\"b\":{\"Z\":2,\"a\":4,\"z\":1,\"\xC3\xA9\":3}}");
  EXPECT_EQ(Write(Value::Object({{"k<", "v&"}}), {.sorted_keys = true}), R"({"k\u003c":"v\u0026"})");
  EXPECT_EQ(Write(Value::Array()), "[]");
  EXPECT_EQ(Write(Value::Object()), "{}");
  EXPECT_EQ(Write(Value()), "null");
  EXPECT_EQ(Write(Value(true)), "true");
  EXPECT_EQ(Write(Value::Array({false, nullptr, Value::Array({})})), "[false,null,[]]");
}

TEST(Writer, BuildsValuesByAppending) {
  Value v;
  v.Add("type", "chat").Add("chatId", 7);
  Value list;
  list.Append(1).Append("two");
  v.Add("list", list);
  EXPECT_EQ(Write(v), R"({"type":"chat","chatId":7,"list":[1,"two"]})");
  EXPECT_EQ(v.Find("chatId")->Text(), "7");
}

TEST(Writer, StreamsPieceByPiece) {
  Writer w;
  w.BeginObject()
      .Key("t")
      .String("file_result")
      .Key("admin")
      .Bool(false)
      .Key("body")
      .RawJSON(R"({"ok":true})")
      .Key("n")
      .Int(-3)
      .Key("u")
      .Uint(18446744073709551615ull)
      .Key("d")
      .Double(0.5)
      .Key("e")
      .Double(1e-9)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("<x>")
      .EndArray()
      .Key("v")
      .Write(Value::Array({1, "a"}))
      .EndObject();
  EXPECT_EQ(w.Text(), R"({"t":"file_result","admin":false,"body":{"ok":true},"n":-3,"u":18446744073709551615,"d":0.5,)"
                      R"("e":1e-9,"none":null,"list":[1,{},[],"\u003cx\u003e"],"v":[1,"a"]})");
  Writer plain({.escape_html = false});
  plain.BeginArray().String("<&>").EndArray();
  EXPECT_EQ(plain.Take(), R"(["<&>"])");
}

}  // namespace
}  // namespace fernlight::contract
