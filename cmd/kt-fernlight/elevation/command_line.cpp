#include "cmd/kt-fernlight/elevation/command_line.h"

#include "internal/base/command_line.h"

namespace fernlight::app {

std::string quoteArg(std::string_view arg) { return base::QuoteArg(arg); }

std::string joinArgs(std::span<const std::string> args) { return base::JoinArgs(args); }

std::vector<std::string> relaunchArgs(std::string_view handoverPath, std::span<const std::string> extra) {
  std::vector<std::string> out{"-handover", std::string(handoverPath)};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace fernlight::app
