// The registry vocabulary: key paths, key and value names, values and the
// steps of a change, the value type names and typed text turned into value
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

// A registry key: a canonical hive name and the key names below it.
struct RegPath {
  std::string Hive;
  std::vector<std::string> Parts;

  std::string String() const;
  friend bool operator==(const RegPath&, const RegPath&) = default;
};

// One registry value; the empty name is the key's default value.
struct RegValue {
  std::string Name;
  std::uint32_t Type = 0;
  std::string Data;  // the bytes exactly as the registry holds them

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// One step of a registry change, an export or an import. Kind is "key" (make
// sure the key exists), "value" (write Value into the key), "delete_key" (the
// key and everything below it) or "delete_value" (only Value.Name counts).
struct RegOp {
  std::string Kind;
  RegPath Path;
  RegValue Value;

  friend bool operator==(const RegOp&, const RegOp&) = default;
};

// A key remote tools never read or change; its code is "refused_key".
class RegRefusal final : public base::ErrorBase, public Coded {
 public:
  explicit RegRefusal(std::string msg) : msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }
  std::string Code() const override { return "refused_key"; }

 private:
  std::string msg_;
};

// Value type numbers.
inline constexpr std::uint32_t kRegNone = 0, kRegSZ = 1, kRegExpandSZ = 2, kRegBinary = 3, kRegDword = 4,
                               kRegDwordBigEndian = 5, kRegLink = 6, kRegMultiSZ = 7, kRegResourceList = 8,
                               kRegFullResourceDescriptor = 9, kRegResourceRequirementsList = 10, kRegQword = 11;

base::Result<RegPath> ParseRegPath(std::string_view text);
// The SAM and SECURITY refusal, or no error.
base::Error refusedRegPath(const RegPath& p);
// The text forms are equal without regard to letter case.
bool Equal(const RegPath& a, const RegPath& b);
base::Error ValidRegKeyName(std::string_view name);
base::Error ValidRegValueName(std::string_view name);
// The name of any type number ("REG_TYPE_42" for those without one).
std::string RegTypeName(std::uint32_t type);
// The number of a settable type, by its exact name (the regTypeNames table).
std::optional<std::uint32_t> regTypeNumber(std::string_view name);
// The value bytes typed text stands for.
base::Result<std::string> ParseRegData(std::uint32_t type, std::string_view text);
// Little-endian UTF-16 of text, with a zero unit after it when terminate.
std::string utf16Bytes(std::string_view text, bool terminate);
// The text of little-endian UTF-16 bytes up to the first zero unit.
std::string regString(std::string_view bytes);
base::Result<std::uint64_t> parseRegNumber(std::string_view text, int bits);
base::Result<std::string> parseHexBytes(std::string_view text);

// The members of a registry request beyond those every request has (its
// area's check): the view, the key path and the names and data; nothing for
// the requests of other areas.
base::Error checkRegistry(const Request& r);

}  // namespace fernlight::remotetools
