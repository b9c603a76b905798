// Command lines as CommandLineToArgvW reads them, and the administrator copy's.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernlight::app {

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string quoteArg(std::string_view arg);
// The arguments quoted and joined with single spaces.
std::string joinArgs(std::span<const std::string> args);
// The arguments of the administrator copy: "-handover", the file, then extra.
std::vector<std::string> relaunchArgs(std::string_view handoverPath, std::span<const std::string> extra);

}  // namespace fernlight::app
