// The registry vocabulary that request checks need: key paths, key and value
// names, the value type names and typed text turned into value bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/errors.h"

namespace fernlight::remotetools {

// A registry key: a canonical hive name and the key names below it.
struct RegPath {
  std::string Hive;
  std::vector<std::string> Parts;

  std::string String() const;
  friend bool operator==(const RegPath&, const RegPath&) = default;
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
                               kRegMultiSZ = 7, kRegQword = 11;

base::Result<RegPath> ParseRegPath(std::string_view text);
// The SAM and SECURITY refusal, or no error.
base::Error refusedRegPath(const RegPath& p);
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
base::Result<std::uint64_t> parseRegNumber(std::string_view text, int bits);
base::Result<std::string> parseHexBytes(std::string_view text);

}  // namespace fernlight::remotetools
