#include "cmd/kt-fernlight/elevation/elevation_windows.h"

#include <sddl.h>
#include <shellapi.h>

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/win/com_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {
namespace {

base::Result<win::Handle> processToken() {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    return base::Fail(win::LastError("OpenProcessToken"));
  }
  return token;
}

}  // namespace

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
  if (program.find('\0') != std::string_view::npos) {
    return base::Fail(base::NewError(fmt::format("start {}: invalid file name", base::Quote(program))));
  }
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

windowsElevator::~windowsElevator() { Close(); }

base::Error windowsElevator::Relaunch(const handover& h) {
  auto w = std::make_unique<watch>();
  w->stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!w->stop) return win::LastError("CreateEvent");
  base::Result<std::string> path = writeHandover(h);
  if (!path) return path.error();
  base::Result<win::Handle> process = runAs(exe_, relaunchArgs(*path, extra_), SW_SHOWNORMAL);
  if (!process) {
    base::Ignore(removeFile(*path), "a handover file left behind is the current user's alone");
    return process.error();
  }
  w->file = *path;
  w->process = std::move(*process);
  if (w->process) {
    // The copy deletes the file as it starts. One that ends before it got that far
    // (killed, crashed, refused its arguments) must not leave the token lying in
    // the folder, so the file goes when the copy ends, if still there. The copy
    // itself is neither awaited nor stopped. Only this thread touches the watch's
    // process until Close has joined it.
    w->waiter = base::Thread(
        "handover watch",
        [w = w.get()] {
          const HANDLE waits[] = {w->process.Get(), w->stop.Get()};
          WaitForMultipleObjects(DWORD(std::size(waits)), waits, FALSE, INFINITE);
          w->process.Reset();
          base::Ignore(removeFile(w->file), "a handover file left behind is the current user's alone");
        },
        log_);
  }
  {
    std::lock_guard lock(mu_);
    watches_.push_back(std::move(w));
  }
  log_.Info("started again as administrator; waiting for it to take over");
  return {};
}

void windowsElevator::Close() {
  std::vector<std::unique_ptr<watch>> watches;
  {
    std::lock_guard lock(mu_);
    watches.swap(watches_);
  }
  for (const auto& w : watches) SetEvent(w->stop.Get());
  for (const auto& w : watches) {
    w->waiter.Join();
    // Also the files of copies the shell gave no handle for.
    base::Ignore(removeFile(w->file), "a handover file left behind is the current user's alone");
  }
}

}  // namespace fernlight::app
