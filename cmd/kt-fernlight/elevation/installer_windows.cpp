#include "cmd/kt-fernlight/elevation/installer_windows.h"

#include <fmt/format.h>

#include "cmd/kt-fernlight/elevation/elevation_windows.h"
#include "cmd/kt-fernlight/elevation/handover.h"
#include "internal/win/error_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {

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
    ~removeOnExit() { base::Ignore(removeFile(path), "a key file left behind is the current user's alone"); }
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

}  // namespace fernlight::app
