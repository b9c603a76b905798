#include "internal/remotetools/registry/regstore.h"

#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/remotetools/files/rules.h"

namespace fernlight::remotetools {
namespace {

constexpr std::string_view kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG",
                                       "HKEY_CURRENT_USER"};

std::u16string units(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

std::uint64_t littleEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::string fullDisplay(const RegValue& v) {
  switch (v.Type) {
    case kRegSZ:
    case kRegExpandSZ: return regString(v.Data);
    case kRegDword: return v.Data.size() == 4 ? std::to_string(littleEndian(v.Data)) : base::EncodeHex(v.Data);
    case kRegQword: return v.Data.size() == 8 ? std::to_string(littleEndian(v.Data)) : base::EncodeHex(v.Data);
    case kRegMultiSZ: {
      std::string out;
      const auto list = regStrings(v.Data);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += list[i];
      }
      return out;
    }
    default: return base::EncodeHex(v.Data);
  }
}

}  // namespace

std::span<const std::string_view> RegHives() { return kHives; }

bool Within(const RegPath& p, const RegPath& root) {
  if (p.Hive != root.Hive || p.Parts.size() < root.Parts.size()) return false;
  for (std::size_t i = 0; i < root.Parts.size(); ++i) {
    if (!base::EqualFold(p.Parts[i], root.Parts[i])) return false;
  }
  return true;
}

base::Error checkRegDeletable(const RegPath& p) {
  if (p.Parts.empty()) return NewCodedError("refused_key", p.Hive + " is a hive and cannot be deleted.");
  if (p.Parts.size() == 1 && (p.Hive == "HKEY_LOCAL_MACHINE" || p.Hive == "HKEY_USERS")) {
    return NewCodedError("refused_key", p.String() + " is a loaded hive and cannot be deleted from remote tools.");
  }
  return {};
}

std::vector<std::string> regStrings(std::string_view bytes) {
  const std::u16string u = units(bytes);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < u.size()) {
    std::size_t z = u.find(char16_t(0), at);
    if (z == std::u16string::npos) z = u.size();
    if (z == at) break;
    out.push_back(base::UTF16ToUTF8(std::u16string_view(u).substr(at, z - at)));
    at = z + 1;
  }
  return out;
}

std::pair<std::string, bool> cutRunes(std::string_view s, std::int64_t limit) {
  if (limit < 1) return {std::string(s), false};
  std::size_t pos = 0;
  for (std::int64_t n = 0; pos < s.size(); ++n) {
    if (n == limit) return {std::string(s.substr(0, pos)), true};
    pos += base::DecodeRune(s, pos).size;
  }
  return {std::string(s), false};
}

std::pair<std::string, bool> RegDisplay(const RegValue& v, std::int64_t limit) {
  return cutRunes(fullDisplay(v), limit);
}

bool regDisplayExact(const RegValue& v) {
  switch (v.Type) {
    case kRegSZ:
    case kRegExpandSZ:
    case kRegDword:
    case kRegMultiSZ:
    case kRegQword: {
      auto back = ParseRegData(v.Type, fullDisplay(v));
      return back && *back == v.Data;
    }
    default: return true;
  }
}

// The registry's names compare as the file system's do.
std::string regLower(std::string_view s) { return lowerText(s); }

}  // namespace fernlight::remotetools
