#include "internal/base/command_line.h"

namespace fernlight::base {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);

  std::string out;
  if (wrap) out += '"';
  std::size_t slashes = 0;  // backslashes just written, not yet followed by anything else
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes before a quote are taken as escapes, so they are doubled and
      // the quote gets one of its own.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // The closing quote would turn trailing backslashes into escapes as well.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinArgs(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += QuoteArg(args[i]);
  }
  return out;
}

}  // namespace fernlight::base
