// Path rules: which paths remote tools accept at all, and which folders they
// may not read, change or remove; also the processes that may not be ended
// and the services that may not be stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

enum Access : int { kRead = 0, kWrite = 1, kRemove = 2 };

// Fixed once made; read from any thread without a lock.
struct Rules {
  std::vector<std::string> NoAccess;  // real form (clean when unresolvable)
  std::vector<std::string> ReadOnly;
  std::vector<std::string> NoRemove;  // exact match only
  bool Windows = true;
  bool CaseInsensitive = true;
  std::uint32_t OwnPID = 0;  // for the processes area: this process may not be ended

  // The clean form of a requested path, or a bad-request error.
  base::Result<std::string> Syntax(std::string_view path) const;
  // Clean form, lower-cased when CaseInsensitive.
  std::string norm(std::string_view path) const;
  // path is root or lies inside it.
  bool under(std::string_view path, std::string_view root) const;
  bool IsDriveRoot(std::string_view path) const;
  // Empty code when allowed, else "protected_path" and the reason.
  std::pair<std::string, std::string> Allowed(std::string_view path, int mode) const;
};

// Where the system folders are, for DefaultRules.
struct SystemFolders {
  std::string WindowsDir;
  std::string SystemDir;
  std::function<std::string(std::string_view)> Env;  // empty text when unset
  std::uint32_t OwnPID = 0;
};
using RealPathFunc = std::function<base::Result<std::string>(std::string_view)>;

// The Windows system folders, environment and process id (Windows only).
SystemFolders WindowsSystemFolders();

Rules DefaultRules(const std::vector<std::string>& noAccess, const std::vector<std::string>& readOnly,
                   const SystemFolders& sys, const RealPathFunc& realPath);
// The real path when it resolves, else the clean form.
std::string realOrClean(std::string_view path, const RealPathFunc& realPath);

// Lexical clean form of a Windows path: forward slashes become backslashes,
// repeated separators collapse, "." goes, ".." removes the part before it
// (never above the drive root), no trailing separator except at "C:\".
std::string cleanPath(std::string_view path);
// The folder holding path ("C:\" for "C:\x"; the path itself at a root).
std::string parentPath(std::string_view path);
// The last part of a clean path.
std::string baseName(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);
// Lower-cased with the simple mappings of the common alphabets.
std::string lowerText(std::string_view s);

// A file or folder name.
base::Error ValidName(std::string_view name);
// A path part or file name that names a device wherever it stands: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (the superscript digits too),
// with any extension, blanks before the extension ignored as Windows ignores
// them. Paths and new names share it, so that nothing is made that the path
// rules would then refuse.
bool deviceName(std::string_view part);

}  // namespace fernlight::remotetools
