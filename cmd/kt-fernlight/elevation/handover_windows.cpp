// The handover file's operations on Windows: the person's temporary folder, a new
// file for this user (and the Administrators group) only, reading once without
// following a link, and the system's random source.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

#include "cmd/kt-fernlight/elevation/handover.h"
#include "internal/base/owner_only_windows.h"
#include "internal/base/text.h"
#include "internal/win/error_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {
namespace {

base::Error opError(std::string_view op, std::string_view path, DWORD code) {
  return win::Win32Failure(fmt::format("{} {}", op, path), code);
}

base::Error badName(std::string_view op, const std::string& path) {
  return base::NewError(fmt::format("{} {}: invalid file name", op, base::Quote(path)));
}

class windowsRandom final : public RandomSource {
 public:
  base::Error Fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const ULONG n = ULONG(std::min<size_t>(out.size(), 1u << 20));
      const NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (!BCRYPT_SUCCESS(st)) return base::NewError(fmt::format("BCryptGenRandom: status {:08X}", ULONG(st)));
      out = out.subspan(n);
    }
    return {};
  }
};

}  // namespace

RandomSource& systemRandom() {
  static windowsRandom random;
  return random;
}

base::Result<std::string> tempFolder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return base::Fail(win::LastError("temporary folder"));
  std::string folder = win::ToUTF8(std::wstring_view(buf, n));
  if (!folder.ends_with('\\') && !folder.ends_with('/')) folder += '\\';
  return folder;
}

base::Error createNewFile(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.find('\0') != std::string::npos) return badName("create", path);
  // The copy may run as another account (an administrator's credentials typed into
  // the elevation prompt), so the Administrators group may read the file too.
  base::Result<base::OwnerOnlySecurity> security = base::OwnerOnlySecurity::ForCurrentUserAndAdministrators();
  if (!security) return base::Wrap("create " + path, security.error());
  const std::wstring w = win::ToWide(path);
  // CREATE_NEW: a file (or link) that is there already is never opened.
  win::Handle file(
      CreateFileW(w.c_str(), GENERIC_WRITE, 0, security->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return base::Wrap("create " + path, errFileExists);
    return opError("create", path, err);
  }
  while (!bytes.empty()) {
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data(), chunk, &written, nullptr)) {
      const DWORD err = GetLastError();
      file.Reset();
      DeleteFileW(w.c_str());
      return opError("write", path, err);
    }
    bytes.remove_prefix(written);
  }
  // Closed here rather than by the owner: a failed close may mean the bytes never
  // got there.
  if (!CloseHandle(file.Release())) {
    const DWORD err = GetLastError();
    DeleteFileW(w.c_str());
    return opError("close", path, err);
  }
  return {};
}

base::Result<std::string> readOnceAndDelete(const std::string& path, std::size_t limit) {
  if (path.empty() || path.find('\0') != std::string::npos) return base::Fail(badName("open", path));
  const std::wstring w = win::ToWide(path);
  // The link itself is opened, never what it points to, and whatever was opened
  // goes when the handle closes, on every way out.
  win::Handle file(CreateFileW(w.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file) {
    return base::Fail(opError("open", path, GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info)) return base::Fail(opError("open", path, GetLastError()));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(file.Get()) != FILE_TYPE_DISK) {
    return base::Fail(base::NewError("open " + path + ": not a plain file"));
  }
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(limit - got, 1u << 30));
    if (!ReadFile(file.Get(), out.data() + got, want, &n, nullptr)) {
      return base::Fail(opError("read", path, GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

base::Error removeFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return badName("remove", path);
  if (!DeleteFileW(win::ToWide(path).c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return opError("remove", path, err);
  }
  return {};
}

}  // namespace fernlight::app
