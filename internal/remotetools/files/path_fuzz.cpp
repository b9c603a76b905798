// libFuzzer target for the path rules. Beyond "no crash" it checks that an
// accepted path:
// - starts with a drive letter, a colon and a backslash, and holds no second
//   colon, no "." or ".." part and no empty part;
// - is its own clean form and passes the rules again unchanged;
// - is never a network or device path;
// and that a path under a no-access folder is refused in every mode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/remotetools/files/rules.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;

constexpr auto& broken = base::InvariantBroken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Rules rules;
  rules.NoAccess = {"C:\\ProgramData\\Tovrane"};
  rules.NoRemove = {"C:\\Windows"};
  auto clean = rules.Syntax(input);
  if (!clean) return 0;
  const std::string& p = *clean;
  if (p.size() < 3 || p[1] != ':' || p[2] != '\\') broken("no drive letter path", input);
  if (p.find(':', 2) != std::string::npos) broken("a second colon", input);
  if (p.starts_with("\\\\") || p.find('/') != std::string::npos) broken("a network path or a slash", input);
  if (p.size() > 3 && p.back() == '\\') broken("a trailing separator", input);
  for (std::size_t at = 3; at < p.size();) {
    std::size_t cut = p.find('\\', at);
    if (cut == std::string::npos) cut = p.size();
    const std::string_view part = std::string_view(p).substr(at, cut - at);
    if (part.empty() || part == "." || part == "..") broken("a part that is not a name", input);
    at = cut + 1;
  }
  if (cleanPath(p) != p) broken("the result is not its own clean form", input);
  auto again = rules.Syntax(p);
  if (!again || *again != p) broken("the clean form does not pass unchanged", input);
  const std::string inside = joinPath("C:\\ProgramData\\Tovrane", p.substr(3));
  for (int mode : {kRead, kWrite, kRemove}) {
    if (rules.Allowed(inside, mode).first.empty()) broken("a path under the no-access folder was allowed", input);
  }
  return 0;
}
