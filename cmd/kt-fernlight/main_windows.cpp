// The Windows process entry and the operating-system side of start-up.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/startup.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace fernlight::app {
namespace {

std::string narrow(const wchar_t* s, size_t n) {
  return base::UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::vector<std::string> commandLineArgs() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  return out;
}

// Writes to a standard handle. The program is a windowed one, so started from a
// console it has no standard handles of its own; it then borrows the parent's console
// for the few lines it prints (the version, flag errors).
class handleBuf final : public std::streambuf {
 public:
  explicit handleBuf(DWORD which) : which_(which) {}
  ~handleBuf() override { sync(); }

 protected:
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) buf_.push_back(char(ch));
    if (buf_.size() >= 4096) sync();
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    buf_.append(s, size_t(n));
    if (buf_.size() >= 4096) sync();
    return n;
  }
  int sync() override {
    if (buf_.empty()) return 0;
    HANDLE h = handle();
    if (h) {
      DWORD mode = 0;
      if (GetConsoleMode(h, &mode)) {
        std::u16string w = base::UTF8ToUTF16(buf_);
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

 private:
  HANDLE handle() {
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      if (!attached_) {
        attached_ = true;
        AttachConsole(ATTACH_PARENT_PROCESS);
      }
      h = GetStdHandle(which_);
      if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        // AttachConsole does not set the standard handles of a windowed program.
        h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        SetStdHandle(which_, h);
      }
    }
    return h;
  }

  DWORD which_;
  bool attached_ = false;
  std::string buf_;
};

class windowsStartup final : public StartupPlatform {
 public:
  std::ostream& Out() override { return out_; }
  std::ostream& Err() override { return err_; }

  int RunChatWindow(std::span<const std::string>) override {
    // The chat host is not part of this build: refuse as for arguments that do not fit.
    return 2;
  }

  base::Result<std::shared_ptr<base::LogFile>> OpenLog(const std::string& path) override {
    return base::OpenLogFile(path);
  }

  void Init() override {
    using setContextFn = BOOL(WINAPI*)(HANDLE);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) return;
    auto set = reinterpret_cast<setContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    // Per-monitor awareness, version 2; older systems go without.
    if (set) set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
  }

  std::string OwnPath() override {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
      if (n == 0) return {};
      if (n < buf.size()) return narrow(buf.data(), n);
      if (buf.size() >= 32768) return {};
      buf.resize(buf.size() * 2);
    }
  }

  std::string HostName() override {
    DWORD n = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
    if (n == 0) return {};
    std::vector<wchar_t> buf(n + 1);
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return {};
    return narrow(buf.data(), n);
  }

 private:
  handleBuf outBuf_{STD_OUTPUT_HANDLE}, errBuf_{STD_ERROR_HANDLE};
  std::ostream out_{&outBuf_}, err_{&errBuf_};
};

}  // namespace
}  // namespace fernlight::app

int main() {
  std::vector<std::string> args = fernlight::app::commandLineArgs();
  int code;
  {
    fernlight::app::windowsStartup platform;
    code = fernlight::app::run(args, platform);
    platform.Out().flush();
    platform.Err().flush();
  }
  return code;
}
