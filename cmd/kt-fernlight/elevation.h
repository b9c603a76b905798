// Reaching beyond the person's own rights: the session handed over to a copy started
// as administrator, and the agent installer. This header holds the rules that do not
// depend on Windows (the handover file's form, names and reading, command-line and
// PowerShell quoting, the install checks); elevation_windows.h has the Windows side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fernlight::app {

// The person said no to the elevation prompt.
extern const base::Error errNotAllowed;

// The session handed to the administrator copy, stored as a JSON file.
struct handover {
  std::string SessionID;
  std::string GatewayURL;  // required when read
  std::string Token;       // required when read
  std::string Server;      // when not empty it replaces -server in the copy
  std::string Technician;
  std::string ScriptURL;   // left out of the file when empty

  friend bool operator==(const handover&, const handover&) = default;
};

// Which Windows session and user the process runs as.
struct Identity {
  std::uint32_t SessionID = 0;
  std::string SID;  // S-1-...
};

// Tells whether the process is elevated and starts the administrator copy.
class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual bool Elevated() = 0;
  // Success means the copy was started; it is not awaited.
  virtual base::Error Relaunch(const handover& h) = 0;
};

// Installs the support provider's agent with a site key.
class Installer {
 public:
  virtual ~Installer() = default;
  // Blocks until the script ends, ctx ends or a step fails.
  virtual base::Error Install(const base::Context& ctx, std::string_view scriptURL, std::string_view siteKey) = 0;
};

// --- The handover file -------------------------------------------------------

// The most of a handover file that is read.
inline constexpr std::size_t maxHandoverBytes = 16384;

// The file's JSON object, members in their fixed order.
std::string handoverJSON(const handover& h);
// Decodes a handover leniently and checks that it is complete.
base::Result<handover> decodeHandover(std::string_view bytes);

// Unpredictable bytes for file names. The system's source is systemRandom().
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual base::Error Fill(std::span<std::uint8_t> out) = 0;
};
RandomSource& systemRandom();

// prefix, a random decimal number and suffix: "kvt-handover-" 1234 ".json".
base::Result<std::string> randomFileName(std::string_view prefix, std::string_view suffix, RandomSource& random);

// Writes bytes into a new file named prefix*suffix in folder (which ends with its
// separator), readable by this user only. An existing file is never opened: a
// name that is taken is given up for a fresh one, a few times. Returns the path.
base::Result<std::string> writeNewFile(std::string_view folder, std::string_view prefix, std::string_view suffix,
                                       std::string_view bytes, RandomSource& random);

// writeHandover in the given folder with the given random source.
base::Result<std::string> writeHandoverIn(std::string_view folder, const handover& h, RandomSource& random);
// Writes the handover to a new "kvt-handover-*.json" in the temporary folder; the path.
base::Result<std::string> writeHandover(const handover& h);
// Reads the handover file once and deletes it, whatever it held.
base::Result<handover> readHandover(const std::string& path);

// --- Platform file operations (elevation_windows.cpp, elevation_posix.cpp) ---

// Given by createNewFile when the name is taken.
extern const base::Error errFileExists;
// The person's temporary folder, ending with its separator.
base::Result<std::string> tempFolder();
// Creates path, which must not exist, for this user only, and writes bytes into it.
// A failure after creation deletes the file again.
base::Error createNewFile(const std::string& path, std::string_view bytes);
// Opens path without following a link, reads at most limit bytes, and deletes it
// (a link itself, never its target) whether or not the reading worked. A link or
// anything but a plain file is refused. When the open fails the file is left alone.
base::Result<std::string> readOnceAndDelete(const std::string& path, std::size_t limit);
// Deletes path; a missing file is no error.
base::Error removeFile(const std::string& path);

// --- Starting the copy and the installer -------------------------------------

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string quoteArg(std::string_view arg);
// The arguments quoted and joined with single spaces.
std::string joinArgs(std::span<const std::string> args);
// The arguments of the administrator copy: "-handover", the file, then extra.
std::vector<std::string> relaunchArgs(std::string_view handoverPath, std::span<const std::string> extra);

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
