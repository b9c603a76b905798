// Registry steps written as Registry Editor 5.00 text (a .reg file) and read
// back: the registry export, the undo text of a change and the import use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/registry/registry.h"

namespace fernlight::remotetools {

inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";
// The largest text the reader takes (150 KB) and the most steps it gives.
inline constexpr std::size_t kMaxRegText = 153600;
inline constexpr std::size_t kMaxRegSteps = 20000;
// Hex data wraps before this column.
inline constexpr std::size_t kRegHexColumn = 77;

// A fault in a .reg text at a 1-based line; its code is "invalid_reg_file".
class RegParseError final : public base::ErrorBase, public Coded {
 public:
  RegParseError(int line, std::string msg) : Line(line), Msg(std::move(msg)) {}
  // "line 3: a key line must end with ]"
  std::string Text() const override;
  std::string Code() const override { return "invalid_reg_file"; }

  int Line = 0;
  std::string Msg;
};

// The steps as .reg text with CR LF line ends. A value or key name holding a
// line break is refused ("unsupported_value") and nothing is written, so an
// exported name can never make a line of its own.
base::Result<std::string> FormatReg(const std::vector<RegOp>& steps);
// The steps of a .reg text, in file order, values of every type but REG_LINK;
// the first fault ends the reading with a RegParseError (or a "refused_key"
// error for a secret key).
base::Result<std::vector<RegOp>> ParseReg(std::string_view text);
// The same, adding to nameBytesLookedAt the bytes of the lines it looked at
// for a value's name: the reader's work, which tests bound.
base::Result<std::vector<RegOp>> ParseReg(std::string_view text, std::size_t& nameBytesLookedAt);

// The steps that FormatReg's text of steps reads back as, when it reads at
// all: a value step of a key other than the one before it brings that key's
// line, which reads as a "key" step of its own.
std::vector<RegOp> regTextSteps(const std::vector<RegOp>& steps);

// The pieces of the writer and the reader.
std::string regEscape(std::string_view text);
base::Result<std::string> regNameText(std::string_view name);
// The value's line, or lines when hex data wraps, each ending in CR LF.
std::string regValueLine(std::string_view nameText, const RegValue& value);
std::string wrapHex(std::string_view prefix, std::string_view bytes);
struct RegNameSplit {
  std::string Name;
  std::string_view Data;  // trimmed, within the line split
};
// looked, where given, gains the bytes of the line.
std::optional<RegNameSplit> splitRegName(std::string_view line, std::size_t* looked = nullptr);
bool regHexLine(std::string_view line, std::size_t* looked = nullptr);
base::Result<RegOp> parseRegValueLine(std::string_view line, const RegPath& key, std::size_t* looked = nullptr);
base::Result<std::string> unquoteReg(std::string_view text);
base::Result<std::string> parseRegHexList(std::string_view text);

}  // namespace fernlight::remotetools
