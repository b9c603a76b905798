// The chat host child as a Windows process: pipes for its standard input and
// output, the null device for its standard error, no console window, and only
// those three handles inherited.
#include <windows.h>

#include "internal/base/command_line.h"
#include "internal/chatwin/line_io_windows.h"
#include "internal/chatwin/web_surface.h"
#include "internal/win/error_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::chatwin {

namespace {

class windowsChild final : public hostChild {
 public:
  windowsChild(win::Handle process, DWORD pid, win::Handle in, win::Handle out)
      : process_(std::move(process)), pid_(pid), in_(HandleSink(std::move(in))), out_(HandleSource(std::move(out))) {}

  ByteSink& input() override { return *in_; }
  ByteSource& output() override { return *out_; }
  void kill() override { TerminateProcess(process_.Get(), 1); }
  void wait() override { WaitForSingleObject(process_.Get(), INFINITE); }
  void allowForeground() override { AllowSetForegroundWindow(pid_); }

 private:
  win::Handle process_;
  DWORD pid_;
  std::unique_ptr<ByteSink> in_;
  std::unique_ptr<ByteSource> out_;
};

base::Result<std::unique_ptr<hostChild>> launch(const std::vector<std::string>& host) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle childIn, parentIn, parentOut, childOut;
  if (!CreatePipe(childIn.Put(), parentIn.Put(), &inherit, 0)) return base::Fail(win::LastError("CreatePipe"));
  if (!CreatePipe(parentOut.Put(), childOut.Put(), &inherit, 0)) return base::Fail(win::LastError("CreatePipe"));
  // The parent's ends stay here.
  SetHandleInformation(parentIn.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(parentOut.Get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle null(
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null) return base::Fail(win::LastError("CreateFileW NUL"));

  HANDLE handles[] = {childIn.Get(), childOut.Get(), null.Get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return base::Fail(win::LastError("InitializeProcThreadAttributeList"));
  }
  struct attrsEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrsEnd() { DeleteProcThreadAttributeList(a); }
  } attrsGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                 nullptr)) {
    return base::Fail(win::LastError("UpdateProcThreadAttribute"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.Get();
  si.StartupInfo.hStdOutput = childOut.Get();
  si.StartupInfo.hStdError = null.Get();
  si.lpAttributeList = attrs;

  std::wstring cmdLine = win::ToWide(base::JoinArgs(host));
  const std::wstring program = win::ToWide(host[0]);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return base::Fail(win::LastError("CreateProcessW"));
  }
  CloseHandle(pi.hThread);
  // The child's ends close here as the handles go: the parent then sees the end
  // of the child's output once the child is gone.
  return std::unique_ptr<hostChild>(std::make_unique<windowsChild>(win::Handle(pi.hProcess), pi.dwProcessId,
                                                                   std::move(parentIn), std::move(parentOut)));
}

}  // namespace

childLauncher systemLauncher() { return launch; }

}  // namespace fernlight::chatwin
