#include "internal/remotetools/registry/registry.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {
namespace {

struct alias {
  std::string_view name;
  std::string_view hive;
};
constexpr alias kHiveAliases[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"},  {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
    {"HKU", "HKEY_USERS"},           {"HKEY_USERS", "HKEY_USERS"},
    {"HKCR", "HKEY_CLASSES_ROOT"},   {"HKEY_CLASSES_ROOT", "HKEY_CLASSES_ROOT"},
    {"HKCC", "HKEY_CURRENT_CONFIG"}, {"HKEY_CURRENT_CONFIG", "HKEY_CURRENT_CONFIG"},
    {"HKCU", "HKEY_CURRENT_USER"},   {"HKEY_CURRENT_USER", "HKEY_CURRENT_USER"},
};

struct typeName {
  std::string_view name;
  std::uint32_t type;
};
constexpr typeName kTypeNames[] = {
    {"REG_NONE", 0},
    {"REG_SZ", 1},
    {"REG_EXPAND_SZ", 2},
    {"REG_BINARY", 3},
    {"REG_DWORD", 4},
    {"REG_DWORD_BIG_ENDIAN", 5},
    {"REG_LINK", 6},
    {"REG_MULTI_SZ", 7},
    {"REG_RESOURCE_LIST", 8},
    {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
    {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    {"REG_QWORD", 11},
};
// A path's characters, typed and with its hive written out alike.
constexpr std::int64_t kMaxPathChars = 1024;

constexpr std::uint32_t kSettable[] = {kRegNone, kRegSZ, kRegExpandSZ, kRegBinary, kRegDword, kRegMultiSZ, kRegQword};

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendUnit(std::string& out, char16_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

std::string RegPath::String() const {
  std::string out = Hive;
  for (const auto& p : Parts) out += "\\" + p;
  return out;
}

base::Result<RegPath> ParseRegPath(std::string_view text) {
  const std::int64_t n = runeCount(text);
  if (n < 1 || n > kMaxPathChars) {
    return base::Fail(badf(fmt::format("path must be text of 1 to {} characters", kMaxPathChars)));
  }
  if (hasControl(text)) return base::Fail(badf("path must not contain control characters"));
  if (text.ends_with('\\')) text.remove_suffix(1);
  std::vector<std::string_view> elems;
  std::size_t at = 0;
  while (true) {
    const std::size_t cut = text.find('\\', at);
    elems.push_back(text.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  const std::string first = upperASCII(elems[0]);
  const alias* a =
      std::find_if(std::begin(kHiveAliases), std::end(kHiveAliases), [&](const alias& x) { return x.name == first; });
  if (a == std::end(kHiveAliases)) {
    return base::Fail(badf(base::Quote(elems[0]) +
                           " is not a hive: use HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, "
                           "HKEY_CURRENT_CONFIG or HKEY_CURRENT_USER"));
  }
  RegPath p{std::string(a->hive), {}};
  for (std::size_t i = 1; i < elems.size(); ++i) {
    if (elems[i].empty()) return base::Fail(badf("path has an empty key name (two backslashes together)"));
    if (runeCount(elems[i]) > 255) return base::Fail(badf(fmt::format("a key name is at most {} characters", 255)));
    p.Parts.emplace_back(elems[i]);
  }
  // Replies, exports and undo texts spell the hive out, so a short alias must
  // not let in a path whose written-out form could not be sent back to us.
  if (runeCount(p.String()) > kMaxPathChars) {
    return base::Fail(badf(fmt::format("path must be text of 1 to {} characters, also with its hive written out as {}",
                                       kMaxPathChars, p.Hive)));
  }
  if (base::Error err = refusedRegPath(p)) return base::Fail(err);
  return p;
}

base::Error refusedRegPath(const RegPath& p) {
  if (p.Hive != "HKEY_LOCAL_MACHINE" || p.Parts.empty()) return {};
  for (std::string_view secret : {"SAM", "SECURITY"}) {
    if (base::EqualFold(p.Parts[0], secret)) {
      return base::Error(std::make_shared<RegRefusal>(
          "HKEY_LOCAL_MACHINE\\" + std::string(secret) +
          " holds password hashes and other secrets, so remote tools never read or change it."));
    }
  }
  return {};
}

bool Equal(const RegPath& a, const RegPath& b) { return base::EqualFold(a.String(), b.String()); }

base::Error ValidRegKeyName(std::string_view name) {
  const std::int64_t n = runeCount(name);
  if (n < 1 || n > 255) return badf(fmt::format("a key name must be 1 to {} characters", 255));
  if (name.find('\\') != std::string_view::npos) return badf("a key name must not contain a backslash");
  if (hasControl(name)) return badf("a key name must not contain control characters");
  return {};
}

base::Error ValidRegValueName(std::string_view name) {
  if (runeCount(name) > 16383) return badf(fmt::format("a value name is at most {} characters", 16383));
  if (hasControl(name)) return badf("a value name must not contain control characters");
  return {};
}

std::string RegTypeName(std::uint32_t type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return std::string(t.name);
  }
  return fmt::format("REG_TYPE_{}", type);
}

std::optional<std::uint32_t> regTypeNumber(std::string_view name) {
  for (std::uint32_t t : kSettable) {
    if (RegTypeName(t) == name) return t;
  }
  return std::nullopt;
}

std::string utf16Bytes(std::string_view text, bool terminate) {
  std::string out;
  for (char16_t u : base::UTF8ToUTF16(text)) appendUnit(out, u);
  if (terminate) appendUnit(out, 0);
  return out;
}

namespace {

std::u16string units(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

}  // namespace

std::string regString(std::string_view bytes) {
  std::u16string u = units(bytes);
  if (std::size_t z = u.find(u'\0'); z != std::u16string::npos) u.resize(z);
  return base::UTF16ToUTF8(u);
}

base::Result<std::uint64_t> parseRegNumber(std::string_view text, int bits) {
  const std::string_view what = bits == 32 ? "a REG_DWORD" : "a REG_QWORD";
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(badf(fmt::format("{} needs a number", what)));
  std::uint64_t v = 0;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const std::string_view digits = text.substr(2);
    if (digits.empty() || digits.size() > std::size_t(bits / 4) ||
        !std::all_of(digits.begin(), digits.end(), isHexDigit)) {
      return base::Fail(badf(fmt::format("{} in hex is 0x and 1 to {} hex digits", what, bits / 4)));
    }
    for (char c : digits) v = v * 16 + std::uint64_t(hexValue(c));
    return v;
  }
  const std::uint64_t most = bits == 32 ? 4294967295ULL : 18446744073709551615ULL;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const bool digitsOnly = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly || ec != std::errc() || end != text.data() + text.size() || v > most) {
    return base::Fail(badf(fmt::format("{} is a whole number from 0 to {}, or 0x and hex", what, most)));
  }
  return v;
}

base::Result<std::string> parseHexBytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (std::string_view("\t\n\r ,-").find(c) == std::string_view::npos) digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return base::Fail(badf("binary data is hex bytes, two digits each"));
  if (!std::all_of(digits.begin(), digits.end(), isHexDigit)) {
    return base::Fail(badf("binary data is hex bytes (0 to 9 and a to f), two digits each"));
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
  }
  return out;
}

base::Result<std::string> ParseRegData(std::uint32_t type, std::string_view text) {
  if (runeCount(text) > 65536) return base::Fail(badf(fmt::format("data must be at most {} characters", 65536)));
  switch (type) {
    case kRegNone:
    case kRegBinary: return parseHexBytes(text);
    case kRegSZ:
    case kRegExpandSZ:
      if (text.find('\0') != std::string_view::npos) return base::Fail(badf("text must not contain a NUL character"));
      return utf16Bytes(text, true);
    case kRegDword:
    case kRegQword: {
      const int bits = type == kRegDword ? 32 : 64;
      auto n = parseRegNumber(text, bits);
      if (!n) return base::Fail(n.error());
      std::string out;
      for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<char>((*n >> (8 * i)) & 0xFF));
      return out;
    }
    case kRegMultiSZ: {
      if (text.find('\0') != std::string_view::npos) return base::Fail(badf("text must not contain a NUL character"));
      std::string out;
      std::size_t at = 0;
      while (at <= text.size()) {
        std::size_t cut = text.find('\n', at);
        if (cut == std::string_view::npos) cut = text.size();
        std::string_view line = text.substr(at, cut - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out += utf16Bytes(line, true);
        at = cut + 1;
      }
      appendUnit(out, 0);
      return out;
    }
    default: return base::Fail(badf(fmt::format("values of type {} cannot be set here", RegTypeName(type))));
  }
}

base::Error checkRegistry(const Request& r) {
  if (!r.Op.starts_with("reg_")) return {};
  const KeySet& keys = r.Keys;
  if (keys.Has("view") && r.View != "64" && r.View != "32") return badf("view must be 64 or 32");
  if (keys.Has("path")) {
    if (auto p = ParseRegPath(r.Path); !p) return p.error();
  }
  if (keys.Has("confirm") && !r.Confirm) return badf("confirm must be true: this changes the registry");
  if (keys.Has("confirmSensitive") && !r.ConfirmSensitive) return badf("confirmSensitive, when given, must be true");
  const std::string_view op = r.Op;
  if (op == "reg_value" || op == "reg_delete_value") return ValidRegValueName(r.Name);
  if (op == "reg_rename_value") {
    if (base::Error err = ValidRegValueName(r.Name)) return err;
    return ValidRegValueName(r.NewName);
  }
  if (op == "reg_create_key") return ValidRegKeyName(r.Name);
  if (op == "reg_search") {
    if (base::Error err = checkText("query", r.Query, 1, 256)) return err;
    if (!r.MatchKeys && !r.MatchValues && !r.MatchData) return badf("search keys, value names or data, at least one");
    return {};
  }
  if (op == "reg_set_value") {
    if (base::Error err = ValidRegValueName(r.Name)) return err;
    auto type = regTypeNumber(r.Type);
    if (!type) {
      return badf("type must be REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE");
    }
    if (r.Mode != "create" && r.Mode != "replace") return badf("mode must be create or replace");
    if (auto data = ParseRegData(*type, r.Data); !data) return data.error();
    return {};
  }
  if (op == "reg_search_cancel" && (r.SearchID < 1 || r.SearchID > 2147483647)) {
    return badf(fmt::format("{} must be from {} to {}", "searchId", 1, 2147483647));
  }
  if (op == "reg_import_preview" || op == "reg_import_apply") {
    if (r.Content.empty() || r.Content.size() > 153600) {
      return badf(fmt::format("content must be a .reg file of at most {} KB", 150));
    }
  }
  return {};
}

}  // namespace fernlight::remotetools
