// JSON values, the strict reader and the writer.
//
// One value model serves the three uses: ParseStrictJSON (checked input such as
// the provider projection), the lenient record reader of record.h (gateway
// messages) and the writer (every message the program sends). Numbers are kept
// as the text they were written with, so a value read and written again keeps
// every digit.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::contract {

inline constexpr std::string_view kMalformedJSON = "malformed_json";
inline constexpr std::string_view kDuplicateKey = "duplicate_key";

// The coded error of the JSON readers; recover it with base::Error::As<Error>().
class Error final : public base::ErrorBase {
 public:
  Error(std::string code, std::string msg) : Code(std::move(code)), Msg(std::move(msg)) {}
  std::string Text() const override { return Code + ": " + Msg; }

  std::string Code;  // kMalformedJSON or kDuplicateKey
  std::string Msg;   // what was wrong, and where
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// One JSON value. Objects keep their members in input (or insertion) order; the
// strict reader guarantees unique keys, the lenient one and hand-built objects
// do not. A value read from text remembers the byte span it was read from.
class Value {
 public:
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool) { bool_ = b; }
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s) : kind_(Kind::String) { new (&text_) std::string(std::move(s)); }
  // Integers become number text in decimal.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) : kind_(Kind::Number) {
    new (&text_) std::string(integerText(static_cast<std::int64_t>(n), std::is_unsigned_v<T>));
  }
  // A finite double becomes its shortest round-trip text, exponent form only
  // below 1e-6 or from 1e21 on; NaN and infinities, which JSON cannot carry,
  // become null.
  Value(double d);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Array();
  static Value Array(std::initializer_list<Value> elements);
  static Value Array(std::vector<Value> elements);
  static Value Object();
  static Value Object(std::initializer_list<Member> members);
  static Value Object(std::vector<Member> members);
  // A number given as its text; the text must follow the JSON number grammar.
  static base::Result<Value> NumberText(std::string_view text);

  contract::Kind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // false unless a boolean.
  bool Bool() const { return kind_ == Kind::Bool && bool_; }
  // The text of a string or the number text of a number; empty otherwise.
  const std::string& Text() const;
  // The elements of an array; empty otherwise.
  const std::vector<Value>& Elements() const;
  // The members of an object in order; empty otherwise.
  const std::vector<Member>& Members() const;
  // The value of the last member named exactly key, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;

  // Appends to an array; any other value is replaced by an empty array first.
  Value& Append(Value element);
  // Appends a member to an object (keys are not checked); any other value is
  // replaced by an empty object first.
  Value& Add(std::string key, Value value);

  // Byte span [RawBegin, RawEnd) of the text this value was read from, without
  // surrounding whitespace; both 0 for a value built in code.
  std::size_t RawBegin() const { return begin_; }
  std::size_t RawEnd() const { return end_; }
  // The raw bytes of this value inside input, the text it was read from.
  std::string_view Raw(std::string_view input) const;

  // Same kind and content, members compared in order; spans are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <bool kStrict>
  friend class parser;

  static std::string integerText(std::int64_t n, bool isUnsigned);
  void destroy() noexcept;
  void copyFrom(const Value& other);
  void moveFrom(Value& other) noexcept;

  contract::Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  union {
    std::string text_;  // String and Number
    std::vector<Value> elements_;
    std::vector<Member> members_;
  };
};

struct Member {
  Member() = default;
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Member(const char* k, Value v) : key(k), value(std::move(v)) {}
  Member(std::string_view k, Value v) : key(k), value(std::move(v)) {}

  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) = default;
};

// Reads exactly one JSON text strictly: valid UTF-8 only, unique keys, nesting
// up to 32 levels, numbers kept as written (refused only when they would be
// infinite as doubles), no raw control characters or lone surrogates in
// strings, nothing but whitespace after the value. Any fault gives an Error.
base::Result<Value> ParseStrictJSON(std::string_view input);

// The name form of an environment variable that carries a secret to a script:
// "^VOR_SECRET_[A-Z0-9_]{1,52}$".
struct scriptSecretEnvPattern {
  std::string_view Pattern() const { return "^VOR_SECRET_[A-Z0-9_]{1,52}$"; }
  bool Match(std::string_view name) const;
};
inline constexpr scriptSecretEnvPattern ScriptSecretEnv{};

struct WriteOptions {
  // Writes <, > and & inside text as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // Writes the members of every object in ascending byte order of their keys
  // instead of their stored order.
  bool sorted_keys = false;
};

// Compact JSON text of v. Strings are escaped the way Go's encoding/json does;
// number texts are written unchanged.
std::string Write(const Value& v, WriteOptions options = {});
void AppendJSON(std::string& out, const Value& v, WriteOptions options = {});
// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Writes JSON piece by piece, commas and colons placed for the caller; members
// come out in the order they are written.
class Writer {
 public:
  explicit Writer(WriteOptions options = {}) : options_(options) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Write(const contract::Value& v);
  // Text that is JSON already, written as it is.
  Writer& RawJSON(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  WriteOptions options_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace fernlight::contract
