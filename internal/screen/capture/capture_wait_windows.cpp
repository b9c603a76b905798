#include "internal/screen/capture/capture_wait_windows.h"

#include <windows.h>

#include <chrono>

#include "internal/win/procedure_windows.h"

namespace fernlight::screen {
namespace {

// Older headers lack it; older systems refuse it with ERROR_INVALID_PARAMETER.
constexpr DWORD kHighResolutionTimer = 0x00000002;

using periodProc = UINT(WINAPI*)(UINT);

periodProc beginPeriod() {
  static const auto f = win::SystemProcedure<periodProc>(L"winmm.dll", "timeBeginPeriod");
  return f;
}
periodProc endPeriod() {
  static const auto f = win::SystemProcedure<periodProc>(L"winmm.dll", "timeEndPeriod");
  return f;
}

}  // namespace

captureWait::captureWait() {
  timer_.Reset(CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS));
  if (!timer_ && beginPeriod() && endPeriod()) raised_ = beginPeriod()(1) == 0 /* TIMERR_NOERROR */;
}

captureWait::~captureWait() {
  if (raised_) endPeriod()(1);
}

void captureWait::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  if (timer_) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(d.count() / 100);  // relative, in 100 ns steps
    if (due.QuadPart == 0) due.QuadPart = -1;
    if (SetWaitableTimer(timer_.Get(), &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(timer_.Get(), INFINITE);
      return;
    }
  }
  ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace fernlight::screen
