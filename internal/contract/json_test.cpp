#include <gtest/gtest.h>

#include <string>

#include "internal/contract/json.h"

namespace fernlight::contract {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The code and message of a failed strict parse, or "ok".
std::string outcome(std::string_view input) {
  auto r = ParseStrictJSON(input);
  if (r) return "ok";
  const Error* e = r.error().As<Error>();
  if (!e) return "not a contract error: " + r.error().Text();
  return e->Code + ": " + e->Msg;
}

struct failCase {
  std::string name;
  std::string input;
  std::string want;  // code: message
};

TEST(StrictJSON, RefusesWithReasonAndOffset) {
  const failCase cases[] = {
      // Whole text.
      {"empty", "", "malformed_json: unexpected end at offset 0"},
      {"only whitespace", " \t\r\n", "malformed_json: unexpected end at offset 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "malformed_json: unexpected token at offset 0"},
      {"form feed is not whitespace", "[1,\f2]", "malformed_json: unexpected token at offset 3"},
      {"no-break space is not whitespace",
       "[1,\xC2\xA0"
       "2]",
       "malformed_json: unexpected token at offset 3"},
      {"second value", "{} {}", "malformed_json: trailing content at offset 3"},
      {"second number", "1 2", "malformed_json: trailing content at offset 2"},
      {"extra bracket", "[]]", "malformed_json: trailing content at offset 2"},
      // Literals.
      {"true then letter", "truex", "malformed_json: trailing content at offset 4"},
      {"short null", "nul", "malformed_json: unexpected token at offset 0"},
      {"short true", "tru", "malformed_json: unexpected token at offset 0"},
      {"short false", "fals", "malformed_json: unexpected token at offset 0"},
      {"capital True", "True", "malformed_json: unexpected token at offset 0"},
      {"word", "nan", "malformed_json: unexpected token at offset 0"},
      {"closing brace in array", "[}", "malformed_json: unexpected token at offset 1"},
      // Numbers.
      {"leading zero", "01", "malformed_json: trailing content at offset 1"},
      {"leading zero in array", "[01]", "malformed_json: expected comma or closing bracket at offset 2"},
      {"leading zero in object", R"({"a":01})", "malformed_json: expected comma or closing brace at offset 6"},
      {"plus sign", "+1", "malformed_json: unexpected token at offset 0"},
      {"lone minus", "-", "malformed_json: bad number at offset 0"},
      {"minus letter in array", "[-x]", "malformed_json: bad number at offset 1"},
      {"point without digits", "1.", "malformed_json: trailing content at offset 1"},
      {"exponent without digits", "1e+", "malformed_json: trailing content at offset 1"},
      {"point first", ".5", "malformed_json: unexpected token at offset 0"},
      {"huge exponent", "1e400", "malformed_json: number out of range at offset 5"},
      {"huge negative", "-1e400", "malformed_json: number out of range at offset 6"},
      {"just past 1e308", "[1e309]", "malformed_json: number out of range at offset 6"},
      {"above the largest double", "1.8e308", "malformed_json: number out of range at offset 7"},
      {"rounds to infinity", "1.7976931348623159e308", "malformed_json: number out of range at offset 22"},
      {"many integer digits", "1" + std::string(309, '0'), "malformed_json: number out of range at offset 310"},
      {"scaled fraction", "1000e306", "malformed_json: number out of range at offset 8"},
      {"astronomic exponent", "2e99999999999999999999999", "malformed_json: number out of range at offset 25"},
      // Arrays and objects.
      {"comma before bracket", "[1,]", "malformed_json: unexpected token at offset 3"},
      {"comma before brace", R"({"a":1,})", "malformed_json: expected key at offset 7"},
      {"missing comma in array", "[1 2]", "malformed_json: expected comma or closing bracket at offset 3"},
      {"open array", "[1", "malformed_json: expected comma or closing bracket at offset 2"},
      {"open array after comma", "[1,", "malformed_json: unexpected end at offset 3"},
      {"lone bracket", "[", "malformed_json: unexpected end at offset 1"},
      {"lone brace", "{", "malformed_json: expected key at offset 1"},
      {"number key", "{1:2}", "malformed_json: expected key at offset 1"},
      {"leading comma in object", "{ ,}", "malformed_json: expected key at offset 2"},
      {"missing colon", R"({"a" 1})", "malformed_json: expected colon at offset 5"},
      {"key alone", R"({"a"})", "malformed_json: expected colon at offset 4"},
      {"key at end", R"({"a")", "malformed_json: expected colon at offset 4"},
      {"missing value", R"({"a":)", "malformed_json: unexpected end at offset 5"},
      {"missing comma in object", R"({"a":1 "b":2})", "malformed_json: expected comma or closing brace at offset 7"},
      {"open object", R"({"a":1)", "malformed_json: expected comma or closing brace at offset 6"},
      // Strings.
      {"open string", "\"abc", "malformed_json: unterminated string at offset 4"},
      {"open key", "{\"a", "malformed_json: unterminated string at offset 3"},
      {"raw tab", "\"a\tb\"", "malformed_json: control character in string at offset 2"},
      {"raw line feed", "[\"ab\n\"]", "malformed_json: control character in string at offset 4"},
      {"raw NUL", std::string("\"\0\"", 3), "malformed_json: control character in string at offset 1"},
      {"backslash at end", "\"\\", "malformed_json: bad escape at offset 1"},
      {"unknown escape", "\"\\x\"", "malformed_json: bad escape at offset 3"},
      {"escaped single quote", "\"ab\\'\"", "malformed_json: bad escape at offset 5"},
      {"short unicode escape", "\"\\u12\"", "malformed_json: bad unicode escape at offset 3"},
      {"unicode escape at end", "\"\\u12", "malformed_json: bad unicode escape at offset 3"},
      {"non-hex unicode escape", "\"\\u12G4\"", "malformed_json: bad unicode escape at offset 3"},
      {"signed unicode escape", "\"\\u+123\"", "malformed_json: bad unicode escape at offset 3"},
      {"lone high surrogate", R"("\ud800")", "malformed_json: lone surrogate in string at offset 8"},
      {"lone low surrogate", R"(["x\udc00y"])", "malformed_json: lone surrogate in string at offset 11"},
      {"low before high", R"("\udc00\ud800")", "malformed_json: lone surrogate in string at offset 14"},
      {"high high low", R"("\ud800\ud800\udc00")", "malformed_json: lone surrogate in string at offset 20"},
      {"high then raw character", "\"\\ud83d\xF0\x9F\x98\x80\"",
       "malformed_json: lone surrogate in string at offset 12"},
      {"high then plain escape", R"("\ud83d\n")", "malformed_json: lone surrogate in string at offset 10"},
      {"raw pair then low", "\"\xF0\x9F\x98\x80\\ude00\"", "malformed_json: lone surrogate in string at offset 12"},
      {"later fault wins over lone surrogate", "\"\\ud800\t\"",
       "malformed_json: control character in string at offset 7"},
      {"bad escape after lone surrogate", R"("\ud800\u00")", "malformed_json: bad unicode escape at offset 9"},
      // Invalid UTF-8 comes first, without an offset.
      {"invalid byte in string", "[\"\xFF\"]", "malformed_json: invalid UTF-8"},
      {"invalid byte after value", "{} \xFF", "malformed_json: invalid UTF-8"},
      {"invalid byte before syntax fault", "[\"\xC3\x28\", ]", "malformed_json: invalid UTF-8"},
      {"overlong slash", "\"\xC0\xAF\"", "malformed_json: invalid UTF-8"},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", "malformed_json: invalid UTF-8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "malformed_json: invalid UTF-8"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "malformed_json: invalid UTF-8"},
      {"truncated sequence", "\"\xE2\x82\"", "malformed_json: invalid UTF-8"},
      {"lone continuation", "\"abcdefghijklmnopqrstuvwxyz0123456789\x80\"", "malformed_json: invalid UTF-8"},
      // Repeated keys.
      {"repeated key", R"({"a":1,"a":2})", R"(duplicate_key: duplicate key "a")"},
      {"repeated key with escapes", R"({"ab":1,"\u0061\u0062":2})", R"(duplicate_key: duplicate key "ab")"},
      {"repeated key before colon", R"({"a":1,"a")", R"(duplicate_key: duplicate key "a")"},
      {"repeated key nested", R"([{"x":{"k":1,"k":[]}}])", R"(duplicate_key: duplicate key "k")"},
      {"repeated key quoted", R"({"a\"b\\":1,"a\"b\\":2})", R"(duplicate_key: duplicate key "a\"b\\")"},
      {"repeated control key", R"({"\u0001":1,"\u0001":2})", R"(duplicate_key: duplicate key "\x01")"},
      {"repeated empty key", R"({"":1,"":2})", R"(duplicate_key: duplicate key "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.name;
}

TEST(StrictJSON, LimitsNestingTo32) {
  struct {
    std::string name, input, want;
  } cases[] = {
      {"33 arrays around a number", repeat("[", 33) + "1" + repeat("]", 33),
       "malformed_json: nesting too deep at offset 33"},
      {"32 arrays around a number", repeat("[", 32) + "1" + repeat("]", 32), "ok"},
      {"33 nested empty arrays", repeat("[", 33) + repeat("]", 33), "ok"},
      {"34 nested empty arrays", repeat("[", 34) + repeat("]", 34), "malformed_json: nesting too deep at offset 33"},
      {"array skips whitespace before its first element", repeat("[", 33) + "  1" + repeat("]", 33),
       "malformed_json: nesting too deep at offset 35"},
      {"offset before whitespace after a colon", repeat("[", 32) + R"({"a": 1})" + repeat("]", 32),
       "malformed_json: nesting too deep at offset 37"},
      {"second element too deep", repeat("[", 31) + "[[], [1]]" + repeat("]", 31),
       "malformed_json: nesting too deep at offset 37"},
      {"33 objects around a number", repeat(R"({"a":)", 33) + "1" + repeat("}", 33),
       "malformed_json: nesting too deep at offset 165"},
      {"33 nested objects, innermost empty", repeat(R"({"a":)", 32) + "{}" + repeat("}", 32), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.name;
}

TEST(StrictJSON, KeepsNumberTextAsWritten) {
  const std::string numbers[] = {"1.50",
                                 "1E2",
                                 "-0",
                                 "0",
                                 "1e-400",
                                 "-1e-400",
                                 "1e308",
                                 "1E+308",
                                 "0e999999999",
                                 "0.000e99999",
                                 "1.7976931348623157e308",
                                 "100e306",
                                 "0.0001e312",
                                 "-9223372036854775809",
                                 "123456789012345678901234567890",
                                 "1" + std::string(400, '0') + "e-100",
                                 "1.7976931348623158e308"};
  for (const std::string& n : numbers) {
    auto v = ParseStrictJSON(n);
    ASSERT_TRUE(v) << n << ": " << v.error().Text();
    EXPECT_TRUE(v->IsNumber()) << n;
    EXPECT_EQ(v->Text(), n);
    auto inArray = ParseStrictJSON("[" + n + "]");
    ASSERT_TRUE(inArray) << n;
    EXPECT_EQ(inArray->Elements().at(0).Text(), n);
  }
}

TEST(StrictJSON, KindsStayDistinct) {
  auto num = ParseStrictJSON("1");
  auto str = ParseStrictJSON(R"("1")");
  auto empty = ParseStrictJSON("[]");
  auto null = ParseStrictJSON("null");
  auto obj = ParseStrictJSON("{}");
  ASSERT_TRUE(num && str && empty && null && obj);
  EXPECT_EQ(num->Kind(), Kind::Number);
  EXPECT_EQ(str->Kind(), Kind::String);
  EXPECT_EQ(num->Text(), str->Text());
  EXPECT_NE(*num, *str);
  EXPECT_EQ(empty->Kind(), Kind::Array);
  EXPECT_TRUE(empty->Elements().empty());
  EXPECT_NE(*empty, *null);
  EXPECT_TRUE(null->IsNull());
  EXPECT_EQ(obj->Kind(), Kind::Object);
  EXPECT_NE(*obj, *empty);
}

TEST(StrictJSON, ReadsStructureInOrder) {
  auto v = ParseStrictJSON(R"( {"b":[1,true,false,null,"x"],"a":{},"c":-2.5e3} )");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(v->IsObject());
  const auto& m = v->Members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "c");
  const auto& b = m[0].value.Elements();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].Text(), "1");
  EXPECT_TRUE(b[1].IsBool() && b[1].Bool());
  EXPECT_TRUE(b[2].IsBool() && !b[2].Bool());
  EXPECT_TRUE(b[3].IsNull());
  EXPECT_EQ(b[4], Value("x"));
  EXPECT_TRUE(m[1].value.IsObject() && m[1].value.Members().empty());
  EXPECT_EQ(v->Find("c")->Text(), "-2.5e3");
  EXPECT_EQ(v->Find("zz"), nullptr);
  EXPECT_EQ(b[0].Find("a"), nullptr);
}

TEST(StrictJSON, SharesKeysAcrossObjects) {
  EXPECT_EQ(outcome(R"([{"a":1},{"a":2}])"), "ok");
  EXPECT_EQ(outcome(R"({"a":{"a":{"a":1}},"b":{"a":2}})"), "ok");
  EXPECT_EQ(outcome(R"({"a":1,"A":2,"a ":3})"), "ok");
}

TEST(StrictJSON, FindsRepeatedKeysInLargeObjects) {
  for (int n : {15, 16, 17, 40, 1000}) {
    std::string doc = "{";
    for (int i = 0; i < n; ++i) doc += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_EQ(outcome(doc + R"("last":{"key1":1}})"), "ok") << n;
    for (int dup : {0, n / 2, n - 1}) {
      EXPECT_EQ(outcome(doc + "\"key" + std::to_string(dup) + "\":0}"),
                "duplicate_key: duplicate key \"key" + std::to_string(dup) + "\"")
          << n << " " << dup;
    }
  }
}

TEST(StrictJSON, ResolvesStringEscapes) {
  struct {
    std::string input, want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\x7F\"", "\x7F"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"("a long text that runs past one word \n and has an escape after it")",
       "a long text that runs past one word \n and has an escape after it"},
  };
  for (const auto& c : cases) {
    auto v = ParseStrictJSON(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().Text();
    EXPECT_TRUE(v->IsString());
    EXPECT_EQ(v->Text(), c.want) << c.input;
  }
}

TEST(StrictJSON, RemembersRawSpans) {
  const std::string in = R"(  { "p" : [1, 2.50 ,"x"] , "q":{"r" :null} } )";
  auto v = ParseStrictJSON(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Raw(in), R"({ "p" : [1, 2.50 ,"x"] , "q":{"r" :null} })");
  EXPECT_EQ(v->Find("p")->Raw(in), R"([1, 2.50 ,"x"])");
  EXPECT_EQ(v->Find("p")->Elements()[1].Raw(in), "2.50");
  EXPECT_EQ(v->Find("p")->Elements()[2].Raw(in), R"("x")");
  EXPECT_EQ(v->Find("q")->Raw(in), R"({"r" :null})");
  EXPECT_EQ(v->Find("q")->Find("r")->Raw(in), "null");
  EXPECT_EQ(Value("built").Raw(in), "");
}

TEST(StrictJSON, ErrorIsCoded) {
  auto r = ParseStrictJSON(R"({"a":1,"a":2})");
  ASSERT_FALSE(r);
  const Error* e = r.error().As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kDuplicateKey);
  EXPECT_EQ(e->Msg, R"(duplicate key "a")");
  EXPECT_EQ(r.error().Text(), R"(duplicate_key: duplicate key "a")");
  auto wrapped = base::Wrap("provider projection", r.error());
  ASSERT_NE(wrapped.As<Error>(), nullptr);
  EXPECT_EQ(wrapped.As<Error>()->Code, kDuplicateKey);
}

TEST(StrictJSON, RoundTripKeepsEveryValue) {
  const char* docs[] = {
      R"({"type":"support_provider_brand","n":[1.50,1E2,-0,1e-400,0.1,123456789012345678901234567890],)"
      R"("s":"<a href=\"x\">&amp;</a>\u2028\u2029\t\u0001\u007f","nested":[[],{},[{}],null,true,false],)"
      R"("emoji":"\ud83d\ude00","nul":"\u0000"})",
      R"([])",
      R"("")",
      R"(-1.0e+10)",
      "\"caf\xC3\xA9\"",
  };
  for (const char* d : docs) {
    auto first = ParseStrictJSON(d);
    ASSERT_TRUE(first) << d << ": " << first.error().Text();
    for (bool html : {true, false}) {
      const std::string text = Write(*first, {.escape_html = html});
      auto second = ParseStrictJSON(text);
      ASSERT_TRUE(second) << text << ": " << second.error().Text();
      EXPECT_EQ(*first, *second) << text;
      EXPECT_EQ(Write(*second, {.escape_html = html}), text);
    }
  }
}

TEST(ScriptSecretEnv, MatchesTheNameForm) {
  EXPECT_EQ(ScriptSecretEnv.Pattern(), "^VOR_SECRET_[A-Z0-9_]{1,52}$");
  struct {
    std::string name;
    bool want;
  } cases[] = {
      {"VOR_SECRET_A", true},
      {"VOR_SECRET_API_KEY_2", true},
      {"VOR_SECRET__", true},
      {"VOR_SECRET_" + std::string(52, 'Z'), true},
      {"VOR_SECRET_" + std::string(53, 'Z'), false},
      {"VOR_SECRET_", false},
      {"VOR_SECRET_a", false},
      {"VOR_SECRET_A-B", false},
      {"VOR_SECRET_A\n", false},
      {"XVOR_SECRET_A", false},
      {"vor_secret_A", false},
      {"VOR_SECRETA", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptSecretEnv.Match(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace fernlight::contract
