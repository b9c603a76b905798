#include "cmd/kt-fernlight/elevation/elevation_windows.h"

#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/owner_only_windows.h"
#include "internal/base/text.h"
#include "internal/win/com_windows.h"
#include "internal/win/error_windows.h"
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

base::Result<win::Handle> processToken() {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    return base::Fail(win::LastError("OpenProcessToken"));
  }
  return token;
}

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
  win::Handle file(CreateFileW(w.c_str(), GENERIC_WRITE, 0, security->Attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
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

base::Result<Identity> whoAmI() {
  Identity id;
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return base::Fail(win::LastError("ProcessIdToSessionId"));
  }
  id.SessionID = session;

  auto token = processToken();
  if (!token) return base::Fail(token.error());
  DWORD size = 0;
  GetTokenInformation(token->Get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (size == 0 || !GetTokenInformation(token->Get(), TokenUser, buf.data(), size, &size)) {
    return base::Fail(win::LastError("GetTokenInformation"));
  }
  win::LocalMemory<wchar_t> sid;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid.Put())) {
    return base::Fail(win::LastError("ConvertSidToStringSid"));
  }
  id.SID = win::ToUTF8(sid.Get());

  if (id.SessionID == 0) return base::Fail(base::NewError("running in session 0, not in a person's session"));
  return id;
}

bool processElevated() {
  auto token = processToken();
  if (!token) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token->Get(), TokenElevation, &elevation, sizeof(elevation), &size)) return false;
  return elevation.TokenIsElevated != 0;
}

base::Result<win::Handle> runAs(std::string_view program, std::span<const std::string> args, int show) {
  if (program.find('\0') != std::string_view::npos) return base::Fail(badName("start", std::string(program)));
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return base::Fail(base::NewError("start: an argument holds a NUL"));
  }
  const std::wstring file = win::ToWide(program);
  const std::wstring params = win::ToWide(joinArgs(args));

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // No error message box: it would have no owner window, could sit unseen behind
  // others and would hold the caller until someone closed it. The elevation
  // prompt is not an error box and still shows.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = nullptr;
  info.nShow = show;

  BOOL ok;
  DWORD err = 0;
  {
    // COM on the calling thread for the shell, as ShellExecuteEx asks of its
    // callers. Without it (a thread in the other kind of apartment, or COM
    // failing) the shell is asked all the same.
    const auto com = win::ComApartment::Enter(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ok = ShellExecuteExW(&info);
    if (!ok) err = GetLastError();
  }
  if (!ok) {
    if (err == ERROR_CANCELLED) return base::Fail(errNotAllowed);
    return base::Fail(win::Win32Failure("ShellExecuteEx", err));
  }
  return win::Handle(info.hProcess);
}

base::Error windowsElevator::Relaunch(const handover& h) {
  base::Result<std::string> path = writeHandover(h);
  if (!path) return path.error();
  base::Result<win::Handle> process = runAs(exe_, relaunchArgs(*path, extra_), SW_SHOWNORMAL);
  if (!process) {
    (void)removeFile(*path);
    return process.error();
  }
  if (process->Get()) {
    // The copy deletes the file as it starts. One that ends before it got that far
    // (killed, crashed, refused its arguments) must not leave the token lying in
    // the folder, so the file goes when the copy ends, if still there. The copy
    // itself is neither awaited nor stopped.
    std::thread([h = std::move(*process), file = *path]() mutable {
      WaitForSingleObject(h.Get(), INFINITE);
      h.Reset();
      (void)removeFile(file);
    }).detach();
  }
  log_.Info("started again as administrator; waiting for it to take over");
  return {};
}

base::Error windowsInstaller::Install(const base::Context& ctx, std::string_view scriptAddress,
                                      std::string_view siteKey) {
  if (base::Error e = checkInstall(scriptAddress, siteKey)) return e;
  // A session that has ended asks for nothing more, not even a prompt.
  if (base::Error e = ctx.Err()) return e;

  base::Result<std::string> folder = tempFolder();
  if (!folder) return folder.error();
  base::Result<std::string> keyFile = writeNewFile(*folder, "kvt-key-", ".txt", siteKey, systemRandom());
  if (!keyFile) return keyFile.error();
  struct removeOnExit {
    std::string path;
    ~removeOnExit() { (void)removeFile(path); }
  } keyGuard{*keyFile};

  const std::string command = installCommand(*keyFile, scriptAddress);
  std::wstring root(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", root.data(), DWORD(root.size()));
  if (n >= root.size()) {
    root.resize(n);
    n = GetEnvironmentVariableW(L"SystemRoot", root.data(), DWORD(root.size()));
  }
  if (n == 0 || n >= root.size()) {
    // Without the variable the system's own folder still names the right PowerShell.
    n = GetSystemWindowsDirectoryW(root.data(), DWORD(root.size()));
    if (n == 0 || n >= root.size()) return win::LastError("the Windows folder");
  }
  const std::string program = powershellPath(win::ToUTF8(std::wstring_view(root.data(), n)));

  base::Result<win::Handle> process = runAs(program, powershellArgs(command), SW_HIDE);
  if (!process) return process.error();

  for (;;) {
    const DWORD wait = WaitForSingleObject(process->Get(), 500);
    if (wait == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (!GetExitCodeProcess(process->Get(), &code)) {
        return win::LastError("GetExitCodeProcess");
      }
      log_.Info("install script finished", {{"exitCode", std::uint32_t(code)}});
      if (code == 0) return {};
      return base::NewError(fmt::format("the install script ended with code {}", code));
    }
    if (wait != WAIT_TIMEOUT) return win::LastError("WaitForSingleObject");
    if (base::Error e = ctx.Err()) return e;
  }
}

namespace {

struct interruptListeners {
  std::mutex mu;
  std::vector<std::pair<const consoleInterrupt*, base::CancelFunc>> list;
};

interruptListeners& listeners() {
  static interruptListeners* l = new interruptListeners;  // used by the system's thread until exit
  return *l;
}

}  // namespace

BOOL WINAPI consoleInterruptHandler(DWORD event) noexcept {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(listeners().mu);
    for (const auto& [owner, cancel] : listeners().list) cancels.push_back(cancel);
  }
  if (cancels.empty()) return FALSE;  // the system's default: end the process
  for (const auto& cancel : cancels) cancel();
  return TRUE;
}

consoleInterrupt::consoleInterrupt(const base::Context& parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  std::lock_guard lock(listeners().mu);
  if (listeners().list.empty()) SetConsoleCtrlHandler(consoleInterruptHandler, TRUE);
  listeners().list.emplace_back(this, cancel_);
  listening_ = true;
}

consoleInterrupt::~consoleInterrupt() { Stop(); }

void consoleInterrupt::Stop() {
  std::lock_guard lock(listeners().mu);
  if (!listening_) return;
  listening_ = false;
  auto& list = listeners().list;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& p) { return p.first == this; }), list.end());
  if (list.empty()) SetConsoleCtrlHandler(consoleInterruptHandler, FALSE);
}

}  // namespace fernlight::app
