#include "internal/remotetools/registry/regfile.h"

#include <algorithm>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ASCIILower(s.substr(0, prefix.size())) == prefix;
}

// A link value makes its key lead elsewhere in the registry, so no text may
// write one; every other type is read, so that an undo text can put back
// whatever the registry held.
bool readable(std::uint32_t type) { return type != kRegLink; }

base::Error parseErr(int line, std::string msg) {
  return base::Error(std::make_shared<RegParseError>(line, std::move(msg)));
}

std::string keyLine(const RegPath& p, bool deleted) {
  return "\r\n[" + std::string(deleted ? "-" : "") + p.String() + "]\r\n";
}

base::Error checkKeyText(const RegPath& p) {
  if (hasLineBreak(p.String())) {
    return NewCodedError("unsupported_value", "a key name with a line break in it cannot be written to a .reg file");
  }
  return {};
}

}  // namespace

std::string RegParseError::Text() const { return fmt::format("line {}: {}", Line, Msg); }

std::string regEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

base::Result<std::string> regNameText(std::string_view name) {
  if (hasLineBreak(name)) {
    return base::Fail(
        NewCodedError("unsupported_value", "a value name with a line break in it cannot be written to a .reg file"));
  }
  if (name.empty()) return std::string("@");
  std::string out = "\"";
  out += regEscape(name);
  out += '"';
  return out;
}

std::string wrapHex(std::string_view prefix, std::string_view bytes) {
  std::string out(prefix);
  std::size_t column = std::size_t(runeCount(prefix));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = i + 1 < bytes.size() ? 3 : 2;
    if (i > 0 && column + len > kRegHexColumn) {
      out += "\\\r\n  ";
      column = 2;
    }
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
    if (len == 3) out.push_back(',');
    column += len;
  }
  out += "\r\n";
  return out;
}

std::string regValueLine(std::string_view nameText, const RegValue& value) {
  const std::string head = std::string(nameText) + "=";
  if (value.Type == kRegSZ) {
    const std::string text = regString(value.Data);
    if (!hasLineBreak(text) && utf16Bytes(text, true) == value.Data) {
      return head + "\"" + regEscape(text) + "\"\r\n";
    }
  }
  if (value.Type == kRegDword && value.Data.size() == 4) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value.Data[std::size_t(i)]);
    return head + fmt::format("dword:{:08x}\r\n", v);
  }
  if (value.Type == kRegBinary) return wrapHex(head + "hex:", value.Data);
  return wrapHex(head + fmt::format("hex({:x}):", value.Type), value.Data);
}

base::Result<std::string> FormatReg(const std::vector<RegOp>& steps) {
  std::string out = std::string(kRegHeader) + "\r\n";
  std::optional<RegPath> current;
  for (const RegOp& step : steps) {
    if (step.Kind == "key" || step.Kind == "delete_key") {
      if (base::Error err = checkKeyText(step.Path)) return base::Fail(err);
      const bool deleted = step.Kind == "delete_key";
      out += keyLine(step.Path, deleted);
      if (deleted) {
        current.reset();
      } else {
        current = step.Path;
      }
      continue;
    }
    if (step.Kind != "value" && step.Kind != "delete_value") {
      return base::Fail(base::NewError("unknown registry step " + base::Quote(step.Kind)));
    }
    if (!current || !Equal(*current, step.Path)) {
      if (base::Error err = checkKeyText(step.Path)) return base::Fail(err);
      out += keyLine(step.Path, false);
      current = step.Path;
    }
    auto name = regNameText(step.Value.Name);
    if (!name) return base::Fail(name.error());
    out += step.Kind == "delete_value" ? *name + "=-\r\n" : regValueLine(*name, step.Value);
  }
  return out;
}

std::vector<RegOp> regTextSteps(const std::vector<RegOp>& steps) {
  std::vector<RegOp> out;
  std::optional<RegPath> current;
  for (const RegOp& step : steps) {
    if (step.Kind == "key" || step.Kind == "delete_key") {
      out.push_back(RegOp{step.Kind, step.Path, {}});
      if (step.Kind == "key") {
        current = step.Path;
      } else {
        current.reset();
      }
      continue;
    }
    if (!current || !Equal(*current, step.Path)) {
      out.push_back(RegOp{"key", step.Path, {}});
      current = step.Path;
    }
    RegOp written{step.Kind, *current, step.Value};
    if (step.Kind == "delete_value") written.Value = RegValue{step.Value.Name, 0, {}};
    out.push_back(std::move(written));
  }
  return out;
}

std::optional<RegNameSplit> splitRegName(std::string_view line, std::size_t* looked) {
  if (looked) *looked += line.size();
  RegNameSplit out;
  std::size_t at = 0;
  if (line.starts_with('@')) {
    at = 1;
  } else if (line.starts_with('"')) {
    at = 1;
    while (true) {
      if (at >= line.size()) return std::nullopt;
      const char c = line[at];
      if (c == '"') break;
      if (c == '\\') {
        if (at + 1 >= line.size()) return std::nullopt;
        ++at;
      }
      out.Name.push_back(line[at]);
      ++at;
    }
    ++at;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = base::TrimSpace(line.substr(at));
  if (!rest.starts_with('=')) return std::nullopt;
  out.Data = base::TrimSpace(rest.substr(1));
  return out;
}

bool regHexLine(std::string_view line, std::size_t* looked) {
  auto s = splitRegName(base::TrimSpace(line), looked);
  return s && startsWithFold(s->Data, "hex");
}

base::Result<std::string> unquoteReg(std::string_view text) {
  std::string out;
  std::size_t at = 1;
  while (true) {
    if (at >= text.size()) return base::Fail(base::NewError("text has no closing quote"));
    const char c = text[at];
    if (c == '"') break;
    if (c == '\\') {
      if (at + 1 >= text.size()) return base::Fail(base::NewError("text ends in the middle of an escape"));
      ++at;
    }
    out.push_back(text[at]);
    ++at;
  }
  if (!base::TrimSpace(text.substr(at + 1)).empty()) {
    return base::Fail(base::NewError("there is something after the closing quote"));
  }
  return out;
}

base::Result<std::string> parseRegHexList(std::string_view text) {
  text = base::TrimSpace(text);
  std::string out;
  if (text.empty()) return out;
  std::size_t at = 0;
  while (true) {
    std::size_t cut = text.find(',', at);
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view item = base::TrimSpace(text.substr(at, cut - at));
    if (runeCount(item) != 2) return base::Fail(base::NewError("hex data is two digit bytes separated by commas"));
    if (!isHexDigit(item[0]) || !isHexDigit(item[1])) {
      return base::Fail(base::NewError(base::Quote(item) + " is not a hex byte"));
    }
    out.push_back(static_cast<char>(hexValue(item[0]) * 16 + hexValue(item[1])));
    if (cut == text.size()) break;
    at = cut + 1;
  }
  return out;
}

base::Result<RegOp> parseRegValueLine(std::string_view line, const RegPath& key, std::size_t* looked) {
  auto split = splitRegName(line, looked);
  if (!split) return base::Fail(base::NewError("a value line is \"name\"=data or @=data"));
  if (base::Error err = ValidRegValueName(split->Name)) return base::Fail(base::NewError(stripBadRequest(err.Text())));
  RegOp op{"value", key, RegValue{split->Name, 0, {}}};
  std::string_view data = split->Data;
  if (data == "-") {
    op.Kind = "delete_value";
    return op;
  }
  if (data.starts_with('"')) {
    auto text = unquoteReg(data);
    if (!text) return base::Fail(text.error());
    op.Value.Type = kRegSZ;
    op.Value.Data = utf16Bytes(*text, true);
    return op;
  }
  if (startsWithFold(data, "dword:")) {
    const std::string_view digits = base::TrimSpace(data.substr(6));
    if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), isHexDigit)) {
      return base::Fail(base::NewError("dword: must be followed by 1 to 8 hex digits"));
    }
    std::uint32_t v = 0;
    for (char c : digits) v = v * 16 + std::uint32_t(hexValue(c));
    op.Value.Type = kRegDword;
    for (int i = 0; i < 4; ++i) op.Value.Data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return op;
  }
  if (startsWithFold(data, "hex")) {
    data.remove_prefix(3);
    std::uint32_t type = kRegBinary;
    if (data.starts_with('(')) {
      const std::size_t close = data.find(')', 2);
      if (close == std::string_view::npos) {
        return base::Fail(base::NewError("hex( must be followed by a type number and )"));
      }
      const std::string_view number = data.substr(1, close - 1);
      std::string_view significant = number;
      while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
      if (significant.size() > 8 || !std::all_of(significant.begin(), significant.end(), isHexDigit)) {
        return base::Fail(base::NewError("hex(" + std::string(number) + ") is not a type number"));
      }
      type = 0;
      for (char c : significant) type = type * 16 + std::uint32_t(hexValue(c));
      data.remove_prefix(close + 1);
    }
    if (!data.starts_with(':')) return base::Fail(base::NewError("hex data must follow a colon"));
    if (!readable(type)) {
      return base::Fail(base::NewError(fmt::format("values of type {} cannot be set here", RegTypeName(type))));
    }
    auto bytes = parseRegHexList(data.substr(1));
    if (!bytes) return base::Fail(bytes.error());
    op.Value.Type = type;
    op.Value.Data = std::move(*bytes);
    return op;
  }
  return base::Fail(base::NewError("data must be \"text\", dword:, hex:, hex(type): or - to delete"));
}

namespace {

base::Result<std::vector<RegOp>> parseReg(std::string_view text, std::size_t* looked) {
  if (text.size() > kMaxRegText) return base::Fail(parseErr(0, fmt::format("the file is larger than {} KB", 150)));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t cut = text.find('\n', at);
    std::string_view line = text.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
    // CR LF ends a line like LF does; a lone CR stays part of the line.
    if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  auto rawOf = [](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return line;
  };

  std::vector<RegOp> steps;
  std::optional<RegPath> current;
  bool header = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int number = int(i + 1);
    const std::string_view t = base::TrimSpace(lines[i]);
    if (!header) {
      if (t.empty()) continue;
      if (t == kRegHeader) {
        header = true;
        continue;
      }
      if (t == "REGEDIT4") {
        return base::Fail(parseErr(number,
                                   "this is an old REGEDIT4 file; save it from Registry Editor as a Registration "
                                   "File (version 5.00) first"));
      }
      return base::Fail(parseErr(number, std::string("the first line must be ") + std::string(kRegHeader)));
    }
    if (t.empty() || t.starts_with(';')) continue;
    if (t.starts_with('[')) {
      if (t.size() < 2 || !t.ends_with(']')) return base::Fail(parseErr(number, "a key line must end with ]"));
      std::string_view inner = t.substr(1, t.size() - 2);
      const bool deleted = inner.starts_with('-');
      if (deleted) inner.remove_prefix(1);
      auto path = ParseRegPath(inner);
      if (!path) {
        if (path.error().As<RegRefusal>()) {
          return base::Fail(NewCodedError("refused_key", fmt::format("line {}: {}", number, path.error().Text())));
        }
        return base::Fail(parseErr(number, stripBadRequest(path.error().Text())));
      }
      steps.push_back(RegOp{deleted ? "delete_key" : "key", *path, {}});
      if (deleted) {
        current.reset();
      } else {
        current = *path;
      }
    } else {
      std::string joined(rawOf(lines[i]));
      // The first line settles whether the data is hex: what is appended
      // changes neither the name nor the start of the data, so the name is
      // not read again for every continued line.
      if (joined.ends_with('\\') && i + 1 < lines.size() && regHexLine(joined, looked)) {
        while (joined.ends_with('\\') && i + 1 < lines.size()) {
          joined.pop_back();
          joined += base::TrimSpace(lines[++i]);
        }
      }
      if (!current) return base::Fail(parseErr(number, "a value must come after the [key] it belongs to"));
      auto op = parseRegValueLine(base::TrimSpace(joined), *current, looked);
      if (!op) return base::Fail(parseErr(number, op.error().Text()));
      steps.push_back(std::move(*op));
    }
    if (steps.size() > kMaxRegSteps) {
      return base::Fail(parseErr(number, fmt::format("the file has more than {} keys and values", kMaxRegSteps)));
    }
  }
  if (!header) {
    return base::Fail(parseErr(1, std::string("the file is empty; the first line must be ") + std::string(kRegHeader)));
  }
  return steps;
}

}  // namespace

base::Result<std::vector<RegOp>> ParseReg(std::string_view text) { return parseReg(text, nullptr); }

base::Result<std::vector<RegOp>> ParseReg(std::string_view text, std::size_t& nameBytesLookedAt) {
  return parseReg(text, &nameBytesLookedAt);
}

}  // namespace fernlight::remotetools
