// The Windows consoles: a shell on a pseudo console where the system has
// them, else on plain pipes with the local line editor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/remotetools/consoles/console.h"

namespace fernlight::remotetools {

// The command line of "cmd" or "powershell" from the system folder.
base::Result<std::wstring> shellCommand(std::string_view shell);

// Whether this Windows offers pseudo consoles (asked anew on every call).
bool hasPseudoConsole();
// Whether a shell runs on one here (not under Wine, whose shells get no
// standard handles from a pseudo console).
bool pseudoConsoleUsable();

// The calls that end a console's processes on close; tests stand in ones
// that fail.
struct jobCalls {
  std::function<std::uint32_t(void* job)> endJob;  // 0, or the Windows error
  // Each process the job still lists once it would not end: 0, or the error.
  std::function<std::uint32_t(void* process)> endProcess;
};
// TerminateJobObject and TerminateProcess.
jobCalls systemJobCalls();

base::Result<std::unique_ptr<Console>> startConPTY(std::string_view shell, int cols, int rows,
                                                   jobCalls calls = systemJobCalls());
base::Result<std::unique_ptr<Console>> startPipeConsole(std::string_view shell, jobCalls calls = systemJobCalls());

// startConPTY where pseudo consoles are usable, else startPipeConsole.
base::Result<std::unique_ptr<Console>> StartWindowsConsole(std::string_view shell, int cols, int rows);

}  // namespace fernlight::remotetools
