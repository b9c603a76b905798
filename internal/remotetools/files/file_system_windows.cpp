// The Windows file system of the remote tools. Paths arrive in clean drive-letter
// form; the "\\?\" prefix that lets them pass MAX_PATH is added here, inside
// the calls, and never accepted from outside.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <bcrypt.h>
#include <winioctl.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/owner_only_windows.h"
#include "internal/base/system_message_windows.h"
#include "internal/base/text.h"
#include "internal/remotetools/files/dos_device.h"
#include "internal/remotetools/files/file_system.h"
#include "internal/remotetools/files/file_system_windows.h"
#include "internal/remotetools/files/rules.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/win/environment_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

static_assert(kReparseTagSymlink == IO_REPARSE_TAG_SYMLINK && kReparseTagMountPoint == IO_REPARSE_TAG_MOUNT_POINT);
static_assert(FILE_ATTRIBUTE_READONLY == 1 && FILE_ATTRIBUTE_HIDDEN == 2 && FILE_ATTRIBUTE_SYSTEM == 4 &&
              FILE_ATTRIBUTE_ARCHIVE == 32 && FILE_ATTRIBUTE_REPARSE_POINT == 1024 &&
              FILE_ATTRIBUTE_COMPRESSED == 2048 && FILE_ATTRIBUTE_ENCRYPTED == 16384 && FILE_ATTRIBUTE_OFFLINE == 4096);

std::wstring longPath(std::string_view path) {
  std::wstring w = win::ToWide(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.starts_with(L"\\\\")) return w;  // never reached: the rules refuse these first
  return L"\\\\?\\" + w;
}

base::Error sysErr(std::string_view op, std::string_view path, DWORD code = GetLastError()) {
  return NewSysError(std::string(op), std::string(path), base::SystemMessage(code), code);
}

base::Error networkShare(std::string_view path) {
  return NewCodedError("invalid_path",
                       std::string(path) + " leads to a network share, which remote tools do not open.");
}

// Whether a drive letter stands for a network drive (a subst of a share too);
// the device names are read without touching the drive.
bool driveIsShare(char letter) {
  wchar_t drive = wchar_t(letter);
  for (int depth = 0; depth < 8; ++depth) {
    const wchar_t name[] = {drive, L':', L'\0'};
    std::vector<wchar_t> buf(1024);
    DWORD n = 0;
    while ((n = QueryDosDeviceW(name, buf.data(), DWORD(buf.size()))) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
    }
    // A letter without a device is left to the open to refuse.
    if (n == 0) return false;
    const DriveDevice d = ClassifyDosDevice(win::ToUTF8(std::wstring_view(buf.data())));
    if (d.Kind == DeviceKind::Network) return true;
    if (d.Kind == DeviceKind::Local) return false;
    drive = wchar_t(d.Drive);
  }
  return false;
}

// The reparse data of the entry at path, which is not followed.
std::optional<std::string> systemReparseData(const std::wstring& path) {
  win::Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!h) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (tag.ReparseTag != IO_REPARSE_TAG_SYMLINK && tag.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT)) {
    return std::nullopt;
  }
  std::string buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
  DWORD got = 0;
  if (!DeviceIoControl(h.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), DWORD(buf.size()), &got, nullptr)) {
    return std::nullopt;
  }
  buf.resize(std::min<std::size_t>(got, buf.size()));
  return buf;
}

// Whether the volume of an open handle is remote, as its device says.
base::Result<bool> systemRemote(HANDLE h) {
  constexpr ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
  IO_STATUS_BLOCK io{};
  FILE_FS_DEVICE_INFORMATION info{};
  const NTSTATUS status = NtQueryVolumeInformationFile(h, &io, &info, sizeof info, FileFsDeviceInformation);
  if (status < 0) {
    return base::Fail(
        base::NewError(fmt::format("the volume of an open file could not be asked (status 0x{:08X})", ULONG(status))));
  }
  return info.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM || (info.Characteristics & kRemoteDevice) != 0;
}

base::Result<DWORD> systemFlags(HANDLE h) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return base::Fail(base::NewError(base::SystemMessage(GetLastError())));
  }
  return flags;
}

DWORD systemSetRights(const std::wstring& name, ACL* dacl) {
  std::wstring n = name;
  return SetNamedSecurityInfoW(n.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               dacl, nullptr);
}

// The target a symbolic link or junction at path names, read from the entry
// itself, which is not followed.
std::optional<LinkTarget> readLinkAt(const WindowsVolumeCalls& calls, std::string_view path) {
  auto data = calls.ReparseData(longPath(path));
  if (!data) return std::nullopt;
  return ParseReparseData(*data);
}

// Refuses a path on a network drive, or through a link that leads to a share,
// before anything is opened on the share.
base::Error localOnly(const WindowsVolumeCalls& calls, std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return {};
  const LinkReader reader = [&calls](std::string_view p) { return readLinkAt(calls, p); };
  if (driveIsShare(path[0]) || LeadsToShare(path, reader, driveIsShare)) return networkShare(path);
  return {};
}

// Refuses what was opened on a remote volume, whatever way led there: a link
// the walk could not see, a redirector it does not know.
base::Error onThisMachine(const WindowsVolumeCalls& calls, HANDLE h, std::string_view path) {
  auto remote = calls.Remote(h);
  if (!remote) return NewSysError("volume of", std::string(path), remote.error().Text(), ERROR_GEN_FAILURE);
  if (*remote) return networkShare(path);
  return {};
}

base::Error pathChanged(std::string_view path) {
  return NewCodedError("path_changed", std::string(path) +
                                           " changed while it was being worked on, so nothing was done. "
                                           "Look again and try once more.");
}

base::SysTime fromFiletime(FILETIME ft) {
  const std::int64_t ticks = (std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return base::SysTime(std::chrono::nanoseconds((ticks - 116444736000000000LL) * 100));
}

// The handle's path on its volume, with the drive letter of the asked path,
// only when the handle lies on that drive's volume (so a junction to another
// volume is never named with the wrong drive).
base::Result<std::wstring> volumeRelativeName(HANDLE h, std::string_view asked) {
  const auto fail = [&](DWORD code) { return base::Fail(sysErr("final path of", asked, code)); };
  if (asked.size() < 3 || asked[1] != ':') return fail(ERROR_MORE_DATA);
  const std::wstring root = win::ToWide(asked.substr(0, 3));
  DWORD driveSerial = 0, handleSerial = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &driveSerial, nullptr, nullptr, nullptr, 0) ||
      !GetVolumeInformationByHandleW(h, nullptr, 0, &handleSerial, nullptr, nullptr, nullptr, 0) ||
      driveSerial != handleSerial) {
    return fail(ERROR_MORE_DATA);
  }
  std::vector<char> buf(sizeof(FILE_NAME_INFO) + 65536 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, DWORD(buf.size()))) return fail(GetLastError());
  return root.substr(0, 2) + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// The final path of an open handle: "\\?\" removed; a network share refused.
base::Result<std::string> finalPathOf(HANDLE h, std::string_view asked) {
  // Windows answers a short buffer with the size it needs; Wine with
  // ERROR_MORE_DATA alone, so the buffer then doubles.
  std::wstring buf(512, L'\0');
  DWORD n = 0;
  for (int tries = 0;; ++tries) {
    n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 && GetLastError() == ERROR_MORE_DATA && buf.size() < 65536) {
      buf.assign(buf.size() * 2, L'\0');
    } else if (n >= buf.size() && n < 65536 && tries < 4) {
      buf.assign(n + 1, L'\0');
    } else {
      break;
    }
  }
  if (n == 0 && GetLastError() == ERROR_MORE_DATA) {
    // Wine cannot name paths past MAX_PATH this way at all.
    auto onVolume = volumeRelativeName(h, asked);
    if (!onVolume) return base::Fail(onVolume.error());
    buf = *onVolume;
  } else if (n == 0 || n >= buf.size()) {
    return base::Fail(sysErr("final path of", asked));
  } else {
    buf.resize(n);
  }
  if (buf.starts_with(L"\\\\?\\UNC\\")) return base::Fail(networkShare(asked));
  if (buf.starts_with(L"\\\\?\\")) buf.erase(0, 4);
  return win::ToUTF8(buf);
}

base::Result<FileInfo> infoOf(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return base::Fail(sysErr("stat", path));
  FileInfo info;
  info.WinAttributes = bi.dwFileAttributes;
  info.Modified = fromFiletime(bi.ftLastWriteTime);
  info.Dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
      info.Symlink = true;
      info.Dir = false;
    } else {
      info.Irregular = true;
    }
  }
  info.Regular = !info.Dir && !info.Symlink && !info.Irregular && GetFileType(h) == FILE_TYPE_DISK;
  if (!info.Dir) info.Size = (std::int64_t(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  return info;
}

// Whether the handle's final path is exactly path (ignoring case).
base::Error exactlyAt(HANDLE h, std::string_view path) {
  auto final = finalPathOf(h, path);
  if (!final) return final.error();
  if (lowerText(*final) != lowerText(path)) return pathChanged(path);
  return {};
}

// Holds a folder in place while something is made in it or moved into it:
// opened as itself (a junction is not followed) it must be exactly path, and
// without delete sharing nobody can rename, delete or replace it meanwhile
// (NTFS keeps the folders above an open one from being renamed too).
base::Result<win::Handle> pinFolder(const WindowsVolumeCalls& calls, std::string_view path) {
  win::Handle h(CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::Fail(sysErr("open", path));
  if (base::Error err = onThisMachine(calls, h.Get(), path)) return base::Fail(err);
  if (base::Error err = exactlyAt(h.Get(), path)) return base::Fail(err);
  return h;
}

class winFile final : public File {
 public:
  winFile(std::shared_ptr<const WindowsVolumeCalls> calls, win::Handle h, std::string path)
      : calls_(std::move(calls)), h_(std::move(h)), path_(std::move(path)) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD got = 0;
    const DWORD want = DWORD(std::min<std::size_t>(n, 1 << 30));
    if (!ReadFile(h_.Get(), buf, want, &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t(0);
      return base::Fail(sysErr("read", path_));
    }
    return std::size_t(got);
  }
  base::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD put = 0;
      if (!WriteFile(h_.Get(), bytes.data(), DWORD(std::min<std::size_t>(bytes.size(), 1 << 30)), &put, nullptr)) {
        return sysErr("write", path_);
      }
      bytes.remove_prefix(put);
    }
    return {};
  }
  base::Error Seek(std::int64_t offset) override {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!SetFilePointerEx(h_.Get(), to, nullptr, FILE_BEGIN)) return sysErr("seek", path_);
    return {};
  }
  base::Error Sync() override {
    if (!FlushFileBuffers(h_.Get())) return sysErr("flush", path_);
    return {};
  }
  base::Result<FileInfo> Info() override { return infoOf(h_.Get(), path_); }
  base::Result<std::string> Path() override { return finalPathOf(h_.Get(), path_); }

  base::Error Commit(std::string_view to, bool replace) override {
    if (base::Error err = localOnly(*calls_, to)) return err;
    auto folder = pinFolder(*calls_, parentPath(to));
    if (!folder) return folder.error();
    // The person's file now: no longer hidden, and with the rights any new
    // file in that folder gets (the temporary file's were this user's alone,
    // which may be another account than the person's after an elevation).
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(h_.Get(), &bi)) return sysErr("show", path_);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = bi.dwFileAttributes &
                           ~DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_NORMAL);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h_.Get(), FileBasicInfo, &basic, sizeof basic)) return sysErr("show", path_);
    if (base::Error err = inheritRights()) return err;
    const std::wstring target = longPath(to);
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    info->FileName[target.size()] = L'\0';
    if (!SetFileInformationByHandle(h_.Get(), FileRenameInfo, info, DWORD(buf.size()))) return sysErr("rename", to);
    path_ = std::string(to);
    return {};
  }

  base::Error Discard() override {
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = TRUE;
    base::Error err;
    if (!SetFileInformationByHandle(h_.Get(), FileDispositionInfo, &d, sizeof d)) err = sysErr("delete", path_);
    h_.Reset();
    return err;
  }

  base::Error Close() override {
    h_.Reset();
    return {};
  }

  HANDLE Handle() const { return h_.Get(); }

 private:
  // The rights any new file in its folder gets, where the volume keeps rights
  // at all: FAT32 and exFAT (USB sticks) keep none, and setting them fails.
  base::Error inheritRights() {
    auto flags = calls_->Flags(h_.Get());
    if (!flags) return NewSysError("set the rights of", path_, flags.error().Text(), ERROR_GEN_FAILURE);
    if (!(*flags & FILE_PERSISTENT_ACLS)) return {};
    // By name, which is safe here: the file is held without sharing, so its
    // name cannot be taken over, and its folder is pinned.
    ACL empty{};
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return sysErr("set the rights of", path_);
    if (const DWORD code = calls_->SetRights(longPath(path_), &empty); code != ERROR_SUCCESS) {
      return sysErr("set the rights of", path_, code);
    }
    return {};
  }

  std::shared_ptr<const WindowsVolumeCalls> calls_;
  win::Handle h_;
  std::string path_;
};

base::Result<win::Handle> openForInfo(const WindowsVolumeCalls& calls, std::string_view path, bool followLinks) {
  if (base::Error err = localOnly(calls, path)) return base::Fail(err);
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  win::Handle h(CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                            nullptr));
  if (!h) return base::Fail(sysErr("open", path));
  if (base::Error err = onThisMachine(calls, h.Get(), path)) return base::Fail(err);
  return h;
}

// Opens the entry itself (a link, not its target) for deleting or renaming,
// and makes sure the path still leads to it.
base::Result<win::Handle> openExact(const WindowsVolumeCalls& calls, std::string_view path) {
  if (base::Error err = localOnly(calls, path)) return base::Fail(err);
  win::Handle h(CreateFileW(longPath(path).c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::Fail(sysErr("open", path));
  if (base::Error err = onThisMachine(calls, h.Get(), path)) return base::Fail(err);
  if (base::Error err = exactlyAt(h.Get(), path)) return base::Fail(err);
  return h;
}

class winFileSystem final : public FileSystem {
 public:
  explicit winFileSystem(WindowsVolumeCalls calls)
      : calls_(std::make_shared<const WindowsVolumeCalls>(std::move(calls))) {}

  base::Result<std::vector<Drive>> Drives() override {
    DWORD n = GetLogicalDriveStringsW(0, nullptr);
    if (n == 0) return base::Fail(sysErr("list drives", ""));
    std::wstring buf(n + 1, L'\0');
    n = GetLogicalDriveStringsW(DWORD(buf.size()), buf.data());
    if (n == 0 || n > buf.size()) return base::Fail(sysErr("list drives", ""));
    std::vector<Drive> out;
    for (const wchar_t* p = buf.c_str(); *p; p += wcslen(p) + 1) {
      Drive d;
      d.Name = win::ToUTF8(p);
      switch (GetDriveTypeW(p)) {
        case DRIVE_REMOVABLE: d.Type = "removable"; break;
        case DRIVE_FIXED: d.Type = "fixed"; break;
        case DRIVE_REMOTE: d.Type = "network"; break;
        case DRIVE_CDROM: d.Type = "optical"; break;
        case DRIVE_RAMDISK: d.Type = "ram"; break;
        default: d.Type = "unknown"; break;
      }
      if (d.Type == "fixed" || d.Type == "removable") {
        ULARGE_INTEGER total{}, free{};
        if (GetDiskFreeSpaceExW(p, nullptr, &total, &free)) {
          d.TotalBytes = total.QuadPart;
          d.FreeBytes = free.QuadPart;
        }
        wchar_t label[261] = {};
        if (GetVolumeInformationW(p, label, 261, nullptr, nullptr, nullptr, nullptr, 0)) d.Label = win::ToUTF8(label);
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  base::Result<std::string> RealPath(std::string_view path) override {
    auto h = openForInfo(*calls_, path, true);
    if (!h) return base::Fail(h.error());
    return finalPathOf(h->Get(), path);
  }

  base::Result<std::unique_ptr<File>> OpenRead(std::string_view path) override {
    if (base::Error err = localOnly(*calls_, path)) return base::Fail(err);
    win::Handle h(CreateFileW(longPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) return base::Fail(sysErr("open", path));
    if (base::Error err = onThisMachine(*calls_, h.Get(), path)) return base::Fail(err);
    return std::unique_ptr<File>(std::make_unique<winFile>(calls_, std::move(h), std::string(path)));
  }

  base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view path) override {
    if (base::Error err = localOnly(*calls_, path)) return base::Fail(err);
    auto folder = pinFolder(*calls_, parentPath(path));
    if (!folder) return base::Fail(folder.error());
    auto security = base::OwnerOnlySecurity::ForCurrentUser();
    if (!security) return base::Fail(base::Wrap("the temporary file's rights", security.error()));
    // Hidden while it fills, so the person does not open half a file; no
    // sharing, so nothing else opens it, nor renames or deletes it.
    win::Handle h(CreateFileW(longPath(path).c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, 0,
                              security->Attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr));
    if (!h) return base::Fail(sysErr("create", path));
    auto file = std::make_unique<winFile>(calls_, std::move(h), std::string(path));
    if (base::Error err = onThisMachine(*calls_, file->Handle(), path)) {
      base::Ignore(file->Discard(), "a file made on a remote volume is refused all the same");
      return base::Fail(err);
    }
    return std::unique_ptr<File>(std::move(file));
  }

  base::Result<FileInfo> Stat(std::string_view path) override {
    auto h = openForInfo(*calls_, path, true);
    if (!h) return base::Fail(h.error());
    return infoOf(h->Get(), path);
  }

  base::Result<FileInfo> Lstat(std::string_view path) override {
    auto h = openForInfo(*calls_, path, false);
    if (!h) return base::Fail(h.error());
    return infoOf(h->Get(), path);
  }

  base::Result<Listing> ReadDir(std::string_view path) override {
    if (base::Error err = localOnly(*calls_, path)) return base::Fail(err);
    // One handle for the folder's name and its entries, so the entries are
    // those of the folder that is then judged.
    win::Handle h(CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return base::Fail(sysErr("read folder", path));
    if (base::Error err = onThisMachine(*calls_, h.Get(), path)) return base::Fail(err);
    Listing out;
    auto where = finalPathOf(h.Get(), path);
    if (!where) return base::Fail(where.error());
    out.Path = std::move(*where);
    std::vector<std::uint64_t> buf(65536 / sizeof(std::uint64_t));  // aligned for the records
    for (bool first = true;; first = false) {
      if (!GetFileInformationByHandleEx(h.Get(), first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buf.data(), DWORD(buf.size() * sizeof(buf[0])))) {
        const DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES || (first && code == ERROR_FILE_NOT_FOUND)) break;
        return base::Fail(sysErr("read folder", path, code));
      }
      const char* at = reinterpret_cast<const char*>(buf.data());
      for (;;) {
        const auto* fd = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring_view name(fd->FileName, fd->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          DirEntry e;
          e.Name = win::ToUTF8(name);
          // For a reparse point the record's EA size holds its tag.
          const bool reparse = fd->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
          e.Symlink = reparse && fd->EaSize == IO_REPARSE_TAG_SYMLINK;
          e.Dir = !e.Symlink && (fd->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
          // What infoOf says of the entry opened as itself.
          FileInfo info;
          info.WinAttributes = fd->FileAttributes;
          info.Modified = fromFiletime(FILETIME{fd->LastWriteTime.LowPart, DWORD(fd->LastWriteTime.HighPart)});
          info.Dir = (fd->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
          if (reparse) {
            info.Symlink = e.Symlink;
            info.Irregular = !e.Symlink;
            if (e.Symlink) info.Dir = false;
          }
          // A folder's entries are files on its disk, never devices or pipes.
          info.Regular = !info.Dir && !info.Symlink && !info.Irregular;
          if (!info.Dir) info.Size = fd->EndOfFile.QuadPart;
          e.Info = info;
          out.Entries.push_back(std::move(e));
        }
        if (fd->NextEntryOffset == 0) break;
        at += fd->NextEntryOffset;
      }
    }
    return out;
  }

  base::Error Mkdir(std::string_view path) override {
    if (base::Error err = localOnly(*calls_, path)) return err;
    auto folder = pinFolder(*calls_, parentPath(path));
    if (!folder) return folder.error();
    if (!CreateDirectoryW(longPath(path).c_str(), nullptr)) return sysErr("mkdir", path);
    return {};
  }

  base::Error Remove(std::string_view path) override {
    if (base::Error err = localOnly(*calls_, path)) return err;
    if (!DeleteFileW(longPath(path).c_str())) return sysErr("remove", path);
    return {};
  }

  bool HeldOpen(std::string_view path) override {
    if (localOnly(*calls_, path)) return false;
    win::Handle h(
        CreateFileW(longPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return false;
    const DWORD code = GetLastError();
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  }

  base::Error RemoveExact(std::string_view path) override {
    auto h = openExact(*calls_, path);
    if (!h) return h.error();
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h->Get(), FileDispositionInfo, &d, sizeof d)) return sysErr("delete", path);
    return {};
  }

  base::Error RenameExact(std::string_view from, std::string_view to) override {
    auto h = openExact(*calls_, from);
    if (!h) return h.error();
    const std::wstring name = longPath(to);
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    info->FileName[name.size()] = L'\0';
    if (!SetFileInformationByHandle(h->Get(), FileRenameInfo, info, DWORD(buf.size()))) return sysErr("rename", from);
    return {};
  }

  base::Result<std::string> RandomBytes(std::size_t n) override {
    std::string out(n, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
        0) {
      return base::Fail(base::NewError("the system's random source failed"));
    }
    return out;
  }

 private:
  std::shared_ptr<const WindowsVolumeCalls> calls_;
};

}  // namespace

WindowsVolumeCalls SystemVolumeCalls() {
  return {.ReparseData = systemReparseData, .Remote = systemRemote, .Flags = systemFlags, .SetRights = systemSetRights};
}

std::shared_ptr<FileSystem> NewWindowsFileSystem(WindowsVolumeCalls calls) {
  return std::make_shared<winFileSystem>(std::move(calls));
}

std::shared_ptr<FileSystem> NewWindowsFileSystem() { return NewWindowsFileSystem(SystemVolumeCalls()); }

SystemFolders WindowsSystemFolders() {
  SystemFolders s;
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) s.WindowsDir = win::ToUTF8(std::wstring_view(buf, n));
  n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) s.SystemDir = win::ToUTF8(std::wstring_view(buf, n));
  s.Env = win::EnvironmentValue;
  s.OwnPID = GetCurrentProcessId();
  return s;
}

}  // namespace fernlight::remotetools
