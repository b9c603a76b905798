// The lenient reader for records received from outside (gateway messages and
// the like) and the binding of a record's members to the fields of a struct.
//
//   serverMsg m;
//   auto ok = contract::ReadRecord(frame, contract::Fields()
//                                             .Text("type", &m.Type)
//                                             .Int("reconnectSeconds", &m.ReconnectSeconds)
//                                             .OptionalText("inputHolder", &m.InputHolder)
//                                             .Raw("projection", &m.Projection));
//
// A member key maps to the field whose name equals it, else to the first field
// whose name matches it regardless of letter case; members that map to no
// field are ignored; when a key occurs twice the later value counts. Null
// empties a field (absent for the optional ones); a field whose key does not
// occur keeps what it held. A value of the wrong JSON type for its field makes
// the whole record unreadable.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/contract/json.h"

namespace fernlight::contract {

// Reads one JSON text (RFC 8259) leniently: keys may repeat (all members are
// kept, in order), invalid UTF-8 and lone surrogate escapes in strings become
// U+FFFD, numbers are not range-checked. Syntax faults give an Error with code
// "malformed_json".
base::Result<Value> ParseJSON(std::string_view input);

// The fields of a record: each a name and where its value goes. The targets
// must outlive the reading.
class Fields {
 public:
  Fields& Text(std::string name, std::string* out);
  Fields& Bool(std::string name, bool* out);
  // A whole number in the signed 64-bit range; fractions, exponent forms and
  // numbers out of range are refused.
  Fields& Int(std::string name, std::int64_t* out);
  // A whole number in the unsigned 64-bit range, likewise.
  Fields& Uint(std::string name, std::uint64_t* out);
  // Text that remembers whether it was absent or null (nullopt).
  Fields& OptionalText(std::string name, std::optional<std::string>* out);
  Fields& OptionalBool(std::string name, std::optional<bool>* out);
  // Any value, as the exact bytes it was received as (empty for null).
  Fields& Raw(std::string name, std::string* out);
  // Any value, as a value (null for null).
  Fields& Any(std::string name, Value* out);
  // A nested object read into its own fields (null leaves them as they are).
  Fields& Object(std::string name, Fields nested);
  // The elements of an array (none for null).
  Fields& Array(std::string name, std::vector<Value>* out);

 private:
  friend class binder;

  enum class target : std::uint8_t {
    text,
    boolean,
    integer,
    unsignedInteger,
    optText,
    optBool,
    raw,
    any,
    object,
    array
  };
  struct field {
    std::string name;
    target kind;
    void* out;
    std::shared_ptr<const Fields> nested;
  };
  Fields& add(std::string name, target kind, void* out, std::shared_ptr<const Fields> nested = nullptr);

  std::vector<field> fields_;
};

// Reads text as one JSON object into fields. Text that is not JSON, a value
// that is not an object (null reads as an empty object) or a member value of
// the wrong type gives an error.
base::Result<void> ReadRecord(std::string_view text, const Fields& fields);

// Reads an object value into fields; input is the text the value was read
// from (Raw fields take their bytes from it).
base::Result<void> ReadRecord(const Value& object, std::string_view input, const Fields& fields);

// The whole number a number value is written as, when it fits T: digits alone,
// a minus sign only for a signed T, no fraction or exponent. nullopt for any
// other number and for values of other kinds.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> IntegerOf(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  const std::string& s = v.Text();
  T n{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// How the errors of records received from outside name a value: "null", "true",
// "the number 5", "text", "an array", "an object".
std::string Describe(const Value& v);
// A member of the wrong JSON type: field "a.b": want text, got the number 5.
base::Error WrongType(std::string_view path, std::string_view want, const Value& got);

}  // namespace fernlight::contract
