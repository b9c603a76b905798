// The Windows file system made with the calls it makes about volumes and
// links, apart from the calls on its files: the system's own in the program
// (SystemVolumeCalls, which NewWindowsFileSystem() takes); tests stand in for
// what Wine cannot make (links, remote volumes, volumes that keep no rights).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/remotetools/files/file_system.h"

namespace fernlight::remotetools {

struct WindowsVolumeCalls {
  // The reparse data of the entry at a "\\?\" path, read from the entry itself,
  // which is not followed (FSCTL_GET_REPARSE_POINT); none where it is no
  // symbolic link or junction, or cannot be read.
  std::function<std::optional<std::string>(const std::wstring& path)> ReparseData;
  // Whether the volume an open handle lies on is remote: a share, however the
  // path reached it.
  std::function<base::Result<bool>(HANDLE file)> Remote;
  // The flags of the volume an open handle lies on (FILE_PERSISTENT_ACLS...).
  std::function<base::Result<DWORD>(HANDLE file)> Flags;
  // Sets the DACL of a file by its "\\?\" name: the system's error code.
  std::function<DWORD(const std::wstring& name, ACL* dacl)> SetRights;
};

WindowsVolumeCalls SystemVolumeCalls();
std::shared_ptr<FileSystem> NewWindowsFileSystem(WindowsVolumeCalls calls);

}  // namespace fernlight::remotetools
