#include "cmd/kt-fernlight/startup/startup_windows.h"

#include <windows.h>
#include <shellapi.h>

#include "cmd/kt-fernlight/chat/chat_data.h"
#include "cmd/kt-fernlight/elevation/elevation_windows.h"
#include "cmd/kt-fernlight/elevation/installer_windows.h"
#include "cmd/kt-fernlight/main_window/main_window.h"
#include "cmd/kt-fernlight/media/windows_media.h"
#include "cmd/kt-fernlight/startup/interrupt_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {

std::vector<std::string> commandLineArgs() {
  std::vector<std::string> out;
  int argc = 0;
  const win::LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!argv) return out;
  for (int i = 1; i < argc; ++i) out.push_back(win::ToUTF8(argv.Get()[i]));
  return out;
}

handleBuf::int_type handleBuf::overflow(int_type ch) {
  if (ch != traits_type::eof()) buf_.push_back(char(ch));
  if (buf_.size() >= 4096) sync();
  return traits_type::not_eof(ch);
}

std::streamsize handleBuf::xsputn(const char* s, std::streamsize n) {
  buf_.append(s, size_t(n));
  if (buf_.size() >= 4096) sync();
  return n;
}

int handleBuf::sync() {
  if (buf_.empty()) return 0;
  HANDLE h = handle();
  if (h) {
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
      const std::wstring w = win::ToWide(buf_);
      DWORD done = 0;
      WriteConsoleW(h, w.data(), DWORD(w.size()), &done, nullptr);
    } else {
      DWORD done = 0;
      WriteFile(h, buf_.data(), DWORD(buf_.size()), &done, nullptr);
    }
  }
  buf_.clear();
  return 0;
}

void* handleBuf::handle() {
  HANDLE h = GetStdHandle(which_);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    if (!attached_) {
      attached_ = true;
      AttachConsole(ATTACH_PARENT_PROCESS);
    }
    h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      // AttachConsole does not set the standard handles of a windowed program.
      h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return nullptr;
      SetStdHandle(which_, h);
    }
  }
  return h;
}

windowsStartup::windowsStartup()
    : outBuf_(STD_OUTPUT_HANDLE), errBuf_(STD_ERROR_HANDLE), out_(&outBuf_), err_(&errBuf_) {
  // Once for the whole process, before anything touches a drive, and passed on
  // to every child (the shells included): a drive without its medium then
  // answers the call that asked with an error instead of putting a "no disk"
  // box on the person's desktop, whichever thread or library asked.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

windowsStartup::~windowsStartup() = default;

int windowsStartup::RunChatWindow(std::span<const std::string> args) { return runChatWindow(args); }

OpenChatFunc windowsStartup::OpenChat(const base::Logger& log, const std::string& ownPath) {
  return [log, ownPath](Options o) -> base::Result<std::shared_ptr<Window>> {
    if (!ownPath.empty()) {
      const std::string dir = chatDataDir();
      // The web view keeps its data there, so it is made for this user alone first;
      // without it the chat goes straight to the native window.
      if (base::Error err = makeChatDataDir(dir)) {
        log.Warn("chat data folder not usable", {{"error", err}});
      } else {
        o.Host = {ownPath, "-chat-window", dir};
      }
    }
    return chatwin::Open(std::move(o));
  };
}

void windowsStartup::RemoveChatData(base::Duration budget) { removeChatData(budget); }

base::Result<std::shared_ptr<base::LogFile>> windowsStartup::OpenLog(const std::string& path) {
  return base::OpenLogFile(path);
}

void windowsStartup::Init() {
  const auto set =
      win::SystemProcedure<decltype(&SetProcessDpiAwarenessContext)>(L"user32.dll", "SetProcessDpiAwarenessContext");
  // Per-monitor awareness, version 2; older systems go without.
  if (set) set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

std::string windowsStartup::OwnPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win::ToUTF8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string windowsStartup::HostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::vector<wchar_t> buf(n + 1);
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return {};
  return win::ToUTF8(std::wstring_view(buf.data(), n));
}

base::Result<std::shared_ptr<UI>> windowsStartup::NewUI(const base::Logger& log) { return newPlatformUI(log); }

MediaFactory windowsStartup::Media(const base::Logger& log) { return windowsMediaFactory(log); }

std::shared_ptr<Elevator> windowsStartup::NewElevator(const base::Logger& log, const std::string& ownPath,
                                                      std::vector<std::string> extra) {
  return std::make_shared<windowsElevator>(log, ownPath, std::move(extra));
}

std::shared_ptr<Installer> windowsStartup::NewInstaller(const base::Logger& log) {
  return std::make_shared<windowsInstaller>(log);
}

base::Result<Identity> windowsStartup::WhoAmI() { return whoAmI(); }

base::Context windowsStartup::WatchInterrupt(const base::Context& parent) {
  interrupt_ = std::make_unique<consoleInterrupt>(parent);
  return interrupt_->Context();
}

void windowsStartup::StopInterrupt() {
  if (interrupt_) interrupt_->Stop();
}

}  // namespace fernlight::app
