#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/contract/record.h"

namespace fernlight::contract {
namespace {

// A gateway-like record with one field of each kind.
struct msg {
  std::string Type;
  std::string SessionID;
  bool Input = false;
  std::int64_t ReconnectSeconds = 0;
  std::optional<std::string> InputHolder;
  std::optional<bool> FileUpload;
  std::string Projection;

  Fields fields() {
    return Fields()
        .Raw("projection", &Projection)
        .Text("type", &Type)
        .Text("sessionId", &SessionID)
        .Bool("input", &Input)
        .Int("reconnectSeconds", &ReconnectSeconds)
        .OptionalText("inputHolder", &InputHolder)
        .OptionalBool("fileUpload", &FileUpload);
  }
};

base::Result<msg> read(std::string_view text) {
  msg m;
  if (auto r = ReadRecord(text, m.fields()); !r) return base::Fail(r.error());
  return m;
}

TEST(LenientJSON, KeepsRepeatedKeysInOrder) {
  auto v = ParseJSON(R"({"a":1,"a":2,"b":3})");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Members()[0].value.Text(), "1");
  EXPECT_EQ(v->Find("a")->Text(), "2");
}

TEST(LenientJSON, ReplacesWhatStrictRefuses) {
  struct {
    std::string name, input, want;
  } cases[] = {
      {"invalid byte",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80!\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"invalid byte in a long text",
       "\"0123456789abcdef\xC0\xAF"
       "0123456789abcdef\"",
       "0123456789abcdef\xEF\xBF\xBD\xEF\xBF\xBD"
       "0123456789abcdef"},
      {"valid characters kept", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 0123456789\"",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 0123456789"},
      {"lone high surrogate", R"("x\ud800y")", "x\xEF\xBF\xBDy"},
      {"lone low surrogate", R"("\udc00")", "\xEF\xBF\xBD"},
      {"high then high low", R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.input);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(v->Text(), c.want) << c.name;
  }
  auto huge = ParseJSON("1e400");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->Text(), "1e400");
}

TEST(LenientJSON, RefusesWhatIsNotJSON) {
  struct {
    std::string name, input, want;
  } cases[] = {
      {"empty", "", "malformed_json: unexpected end at offset 0"},
      {"trailing", R"({"type":"hello"}x)", "malformed_json: trailing content at offset 16"},
      {"single quotes", "{'a':1}", "malformed_json: expected key at offset 1"},
      {"comma before brace", R"({"a":1,})", "malformed_json: expected key at offset 7"},
      {"raw control character", "\"a\nb\"", "malformed_json: control character in string at offset 2"},
      {"non-ASCII outside strings", "[\xC3\xA9]", "malformed_json: unexpected token at offset 1"},
      {"bad escape", R"("\q")", "malformed_json: bad escape at offset 3"},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "malformed_json: nesting too deep at offset 513"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.input);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(ParseJSON(std::string(400, '[') + std::string(400, ']')));
}

TEST(ReadRecord, BindsEachFieldKind) {
  auto m = read(R"({"type":"ready","sessionId":"s-1","input":true,"reconnectSeconds":600,)"
                R"("inputHolder":"operator:7","fileUpload":false,"projection":{"a" : [1, 2.50]},"extra":[1,{"x":2}]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type, "ready");
  EXPECT_EQ(m->SessionID, "s-1");
  EXPECT_TRUE(m->Input);
  EXPECT_EQ(m->ReconnectSeconds, 600);
  EXPECT_EQ(m->InputHolder, std::optional<std::string>("operator:7"));
  EXPECT_EQ(m->FileUpload, std::optional<bool>(false));
  EXPECT_EQ(m->Projection, R"({"a" : [1, 2.50]})");
}

TEST(ReadRecord, AbsentAndNullLeaveFieldsEmpty) {
  auto absent = read(R"({"type":"control"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->InputHolder.has_value());
  EXPECT_FALSE(absent->FileUpload.has_value());
  EXPECT_EQ(absent->ReconnectSeconds, 0);
  EXPECT_EQ(absent->Projection, "");

  auto null = read(R"({"type":null,"sessionId":null,"input":null,"reconnectSeconds":null,)"
                   R"("inputHolder":null,"fileUpload":null,"projection":null})");
  ASSERT_TRUE(null) << null.error().Text();
  EXPECT_EQ(null->Type, "");
  EXPECT_FALSE(null->Input);
  EXPECT_FALSE(null->InputHolder.has_value());
  EXPECT_FALSE(null->FileUpload.has_value());
  EXPECT_EQ(null->Projection, "");

  // The later null counts, also for a key seen before.
  auto later = read(R"({"inputHolder":"operator:1","inputHolder":null,"type":"a","type":null})");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->InputHolder.has_value());
  EXPECT_EQ(later->Type, "");

  auto whole = read("null");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Type, "");
}

TEST(ReadRecord, MatchesKeysExactlyThenRegardlessOfCase) {
  struct {
    std::string name, input, wantType, wantSession;
  } cases[] = {
      {"exact", R"({"type":"a","sessionId":"s"})", "a", "s"},
      {"other case", R"({"TYPE":"a","SessionID":"s"})", "a", "s"},
      {"later value counts", R"({"type":"a","type":"b"})", "b", ""},
      {"later value counts across case", R"({"type":"a","Type":"b"})", "b", ""},
      {"unknown members ignored", R"({"typo":"x","type":"a","nested":{"type":"z"},"list":[1,"x"]})", "a", ""},
      {"near names ignored", R"({"type ":"x","sessionIdx":"y"})", "", ""},
  };
  for (const auto& c : cases) {
    auto m = read(c.input);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(m->Type, c.wantType) << c.name;
    EXPECT_EQ(m->SessionID, c.wantSession) << c.name;
  }

  // An exact match is preferred over an earlier field that only folds to it.
  std::string lower, upper;
  auto fields = Fields().Text("type", &lower).Text("Type", &upper);
  ASSERT_TRUE(ReadRecord(R"({"Type":"u"})", fields));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "u");
  ASSERT_TRUE(ReadRecord(R"({"TYPE":"f"})", fields));
  EXPECT_EQ(lower, "f");
  EXPECT_EQ(upper, "u");
}

TEST(ReadRecord, ReadsSigned64BitIntegersOnly) {
  struct {
    std::string number;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"30", true, 30},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"30.5", false, 0},
      {"30.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
  };
  for (const auto& c : cases) {
    auto m = read(R"({"reconnectSeconds":)" + c.number + "}");
    EXPECT_EQ(bool(m), c.ok) << c.number;
    if (m) {
      EXPECT_EQ(m->ReconnectSeconds, c.want);
    } else {
      EXPECT_EQ(m.error().Text(),
                "field \"reconnectSeconds\": the number " + c.number + " is not a signed 64-bit integer");
    }
  }
}

TEST(ReadRecord, ReadsUnsigned64BitIntegersOnly) {
  struct {
    std::string number;
    bool ok;
    std::uint64_t want;
  } cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"9223372036854775808", true, 9223372036854775808u},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"7.5", false, 0},
      {"1e2", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t seq = 0;
    auto ok = ReadRecord(R"({"seq":)" + c.number + "}", Fields().Uint("seq", &seq));
    EXPECT_EQ(bool(ok), c.ok) << c.number;
    if (ok) {
      EXPECT_EQ(seq, c.want);
    } else {
      EXPECT_EQ(ok.error().Text(), "field \"seq\": the number " + c.number + " is not an unsigned 64-bit integer");
    }
  }
}

TEST(ReadRecord, RefusesValuesOfTheWrongType) {
  struct {
    std::string input, want;
  } cases[] = {
      {R"({"reconnectSeconds":"30"})", R"(field "reconnectSeconds": want a whole number, got text)"},
      {R"({"reconnectSeconds":true})", R"(field "reconnectSeconds": want a whole number, got true)"},
      {R"({"type":{"a":1}})", R"(field "type": want text, got an object)"},
      {R"({"type":7})", R"(field "type": want text, got the number 7)"},
      {R"({"sessionId":["s"]})", R"(field "sessionId": want text, got an array)"},
      {R"({"input":"true"})", R"(field "input": want true or false, got text)"},
      {R"({"input":1})", R"(field "input": want true or false, got the number 1)"},
      {R"({"inputHolder":false})", R"(field "inputHolder": want text, got false)"},
      {R"({"fileUpload":0})", R"(field "fileUpload": want true or false, got the number 0)"},
      {R"({"Type":1})", R"(field "type": want text, got the number 1)"},
      {R"({"type":"a","type":2})", R"(field "type": want text, got the number 2)"},
      {R"({"type":2,"type":"a"})", R"(field "type": want text, got the number 2)"},
      {R"([{"type":"a"}])", "record: want an object, got an array"},
      {R"("hello")", "record: want an object, got text"},
      {R"({"type":"a"} {})", "malformed_json: trailing content at offset 13"},
      {"not json", "malformed_json: unexpected token at offset 0"},
  };
  for (const auto& c : cases) {
    auto m = read(c.input);
    ASSERT_FALSE(m) << c.input;
    EXPECT_EQ(m.error().Text(), c.want) << c.input;
  }
}

TEST(ReadRecord, AcceptsInvalidUTF8InText) {
  auto m = read(
      "{\"type\":\"re\xFF"
      "ady\"}");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type,
            "re\xEF\xBF\xBD"
            "ady");
}

TEST(ReadRecord, KeepsRawBytesExactly) {
  struct {
    std::string value;
  } cases[] = {
      {R"({ "revision" : 1.50, "name":"A\u0042" })"}, {R"("text")"}, {"[1e400, -0]"}, {"true"}, {"12.0"}, {"{}"},
  };
  for (const auto& c : cases) {
    auto m = read("{\"projection\" :  " + c.value + "  , \"type\":\"support_provider_brand\"}");
    ASSERT_TRUE(m) << c.value << ": " << m.error().Text();
    EXPECT_EQ(m->Projection, c.value);
  }
  // The later of two counts.
  auto twice = read(R"({"projection":{"a":1},"Projection":[2]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Projection, "[2]");
}

TEST(ReadRecord, ReadsNestedObjectsAndArrays) {
  struct activity {
    std::string Kind;
    std::int64_t Bytes = 0;
  } act;
  std::vector<Value> features;
  Value any;
  std::string type;
  auto fields = Fields()
                    .Text("type", &type)
                    .Object("activity", Fields().Text("kind", &act.Kind).Int("bytes", &act.Bytes))
                    .Array("features", &features)
                    .Any("payload", &any);
  const std::string in = R"({"type":"activity","activity":{"kind":"file","bytes":12,"extra":1},)"
                         R"("features":["a",{"name":"n","size":3}],"payload":{"v":1}})";
  ASSERT_TRUE(ReadRecord(in, fields));
  EXPECT_EQ(act.Kind, "file");
  EXPECT_EQ(act.Bytes, 12);
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0], Value("a"));
  EXPECT_EQ(Write(any), R"({"v":1})");

  // Array elements that are records bind with the text they came from.
  std::string name, raw;
  ASSERT_TRUE(ReadRecord(features[1], in, Fields().Text("name", &name).Raw("size", &raw)));
  EXPECT_EQ(name, "n");
  EXPECT_EQ(raw, "3");

  auto bad = ReadRecord(R"({"activity":{"bytes":"12"}})", fields);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(field "activity.bytes": want a whole number, got text)");
  auto notObject = ReadRecord(R"({"activity":[1]})", fields);
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().Text(), R"(field "activity": want an object, got an array)");
  auto notArray = ReadRecord(R"({"features":"a"})", fields);
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().Text(), R"(field "features": want an array, got text)");
  ASSERT_TRUE(ReadRecord(R"({"features":null,"activity":null,"payload":null})", fields));
  EXPECT_TRUE(features.empty());
  EXPECT_EQ(act.Kind, "file");
  EXPECT_TRUE(any.IsNull());
}

TEST(ReadRecord, RawOfABuiltValueIsItsJSON) {
  std::string raw;
  const Value v = Value::Object({{"projection", Value::Array({1, "x"})}});
  ASSERT_TRUE(ReadRecord(v, "", Fields().Raw("projection", &raw)));
  EXPECT_EQ(raw, R"([1,"x"])");
}

}  // namespace
}  // namespace fernlight::contract
