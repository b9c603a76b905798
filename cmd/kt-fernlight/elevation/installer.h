// The agent installer's rules: the script address, the site key, and the
// PowerShell command that fetches, checks and runs the script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fernlight::app {

// Installs the support provider's agent with a site key.
class Installer {
 public:
  virtual ~Installer() = default;
  // Blocks until the script ends, ctx ends or a step fails.
  virtual base::Error Install(const base::Context& ctx, std::string_view scriptURL, std::string_view siteKey) = 0;
};

// The install script address rule: "https://", a host of ASCII letters, digits,
// '.', ':', '-', '[' and ']' (a name or address with an optional port), then
// exactly "/install.ps1".
struct scriptURLPattern {
  bool Match(std::string_view url) const;
};
inline constexpr scriptURLPattern scriptURL{};

// The enrolment-token prefix of the agent's site keys.
inline constexpr std::string_view siteKeyPrefix = "qvenr_";
// The prefix and then exactly 43 characters of the URL-safe base64 alphabet.
bool validSiteKey(std::string_view key);

// The exit code of the install command when the script's signature is not valid.
inline constexpr int unsignedScriptExitCode = 86;

// text as a PowerShell single-quoted literal. Every character PowerShell takes for
// a single quote (U+0027 and U+2018 to U+201B) is doubled, which PowerShell reads
// back as that one character.
std::string powershellLiteral(std::string_view text);
// The PowerShell command that reads and deletes the key file, fetches the script,
// refuses it unless its Authenticode signature is valid, runs it with -SiteKey and
// ends with its exit code.
std::string installCommand(std::string_view keyFilePath, std::string_view scriptAddress);
// The arguments of Windows PowerShell for that command.
std::vector<std::string> powershellArgs(std::string_view command);
// Windows PowerShell in the system folder under systemRoot.
std::string powershellPath(std::string_view systemRoot);

// Checks the script address and the site key before anything is written or
// started: "not an install script address: %q" or "the site key is not in the
// expected form".
base::Error checkInstall(std::string_view scriptAddress, std::string_view siteKey);

}  // namespace fernlight::app
