// Command lines as Windows programs read them back (CommandLineToArgvW and the
// C runtime): the quoting of each argument and the joined line.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fernlight::base {

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string QuoteArg(std::string_view arg);
// The arguments quoted and joined with single spaces.
std::string JoinArgs(std::span<const std::string> args);

}  // namespace fernlight::base
