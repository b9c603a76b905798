#include "internal/input/send_input_windows.h"

#include <windows.h>

#include "internal/input/inject.h"
#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"

namespace fernlight::input {
namespace {

static_assert(kMouseFlagMove == MOUSEEVENTF_MOVE && kMouseFlagLeftDown == MOUSEEVENTF_LEFTDOWN &&
              kMouseFlagLeftUp == MOUSEEVENTF_LEFTUP && kMouseFlagRightDown == MOUSEEVENTF_RIGHTDOWN &&
              kMouseFlagRightUp == MOUSEEVENTF_RIGHTUP && kMouseFlagMiddleDown == MOUSEEVENTF_MIDDLEDOWN &&
              kMouseFlagMiddleUp == MOUSEEVENTF_MIDDLEUP && kMouseFlagXDown == MOUSEEVENTF_XDOWN &&
              kMouseFlagXUp == MOUSEEVENTF_XUP && kMouseFlagWheel == MOUSEEVENTF_WHEEL &&
              kMouseFlagHWheel == MOUSEEVENTF_HWHEEL && kMouseFlagVirtualDesk == MOUSEEVENTF_VIRTUALDESK &&
              kMouseFlagAbsolute == MOUSEEVENTF_ABSOLUTE);
static_assert(kKeyFlagExtended == KEYEVENTF_EXTENDEDKEY && kKeyFlagUp == KEYEVENTF_KEYUP &&
              kKeyFlagUnicode == KEYEVENTF_UNICODE && kKeyFlagScanCode == KEYEVENTF_SCANCODE);
static_assert(kWheelNotch == WHEEL_DELTA);
static_assert(std::uint32_t(InputRecord::Type::Mouse) == INPUT_MOUSE &&
              std::uint32_t(InputRecord::Type::Keyboard) == INPUT_KEYBOARD);

struct procedures {
  decltype(&SendInput) sendInput = win::SystemProcedure<decltype(&SendInput)>(L"user32.dll", "SendInput");
  decltype(&GetSystemMetrics) metrics =
      win::SystemProcedure<decltype(&GetSystemMetrics)>(L"user32.dll", "GetSystemMetrics");
};

const procedures& user32() {
  static const procedures p;
  return p;
}

INPUT systemRecord(const InputRecord& r) {
  INPUT in{};
  in.type = DWORD(r.type);
  if (r.type == InputRecord::Type::Mouse) {
    in.mi.dx = r.mi.dx;
    in.mi.dy = r.mi.dy;
    in.mi.mouseData = r.mi.mouseData;
    in.mi.dwFlags = r.mi.dwFlags;
    in.mi.time = r.mi.time;
    in.mi.dwExtraInfo = ULONG_PTR(r.mi.dwExtraInfo);
  } else {
    in.ki.wVk = r.ki.wVk;
    in.ki.wScan = r.ki.wScan;
    in.ki.dwFlags = r.ki.dwFlags;
    in.ki.time = r.ki.time;
    in.ki.dwExtraInfo = ULONG_PTR(r.ki.dwExtraInfo);
  }
  return in;
}

class sendInputSystem final : public InputSystem {
 public:
  VirtualScreen Screen() override {
    const procedures& p = user32();
    if (!p.metrics) return {};
    return VirtualScreen{p.metrics(SM_XVIRTUALSCREEN), p.metrics(SM_YVIRTUALSCREEN), p.metrics(SM_CXVIRTUALSCREEN),
                         p.metrics(SM_CYVIRTUALSCREEN)};
  }

  base::Error Send(const InputRecord& record) override {
    const procedures& p = user32();
    if (!p.sendInput) return SendInputFailure(win::Win32Failure(ERROR_PROC_NOT_FOUND));
    INPUT in = systemRecord(record);
    SetLastError(ERROR_SUCCESS);
    if (p.sendInput(1, &in, sizeof in) == 1) return {};
    const DWORD code = GetLastError();
    return SendInputFailure(code == ERROR_SUCCESS ? base::Error() : win::Win32Failure(code));
  }
};

}  // namespace

base::Error SendInputInjector::Inject(const Event& e) {
  sendInputSystem system;
  return InjectEvent(system, e);
}

}  // namespace fernlight::input
