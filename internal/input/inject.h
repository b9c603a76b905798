// How an event becomes system input records: the checks, the scan codes, the
// desktop coordinates and the records themselves, all without the system, so
// that a platform only copies each record into its own form and sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/input/event.h"
#include "internal/input/marker.h"

namespace fernlight::input {

// Mouse flags, as the system's MOUSEINPUT takes them.
inline constexpr std::uint32_t kMouseFlagMove = 0x0001;
inline constexpr std::uint32_t kMouseFlagLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseFlagLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseFlagRightDown = 0x0008;
inline constexpr std::uint32_t kMouseFlagRightUp = 0x0010;
inline constexpr std::uint32_t kMouseFlagMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseFlagMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseFlagXDown = 0x0080;
inline constexpr std::uint32_t kMouseFlagXUp = 0x0100;
inline constexpr std::uint32_t kMouseFlagWheel = 0x0800;
inline constexpr std::uint32_t kMouseFlagHWheel = 0x1000;
inline constexpr std::uint32_t kMouseFlagVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseFlagAbsolute = 0x8000;

// Key flags, as the system's KEYBDINPUT takes them.
inline constexpr std::uint32_t kKeyFlagExtended = 0x0001;
inline constexpr std::uint32_t kKeyFlagUp = 0x0002;
inline constexpr std::uint32_t kKeyFlagUnicode = 0x0004;
inline constexpr std::uint32_t kKeyFlagScanCode = 0x0008;

// One wheel notch in the system's units.
inline constexpr std::int32_t kWheelNotch = 120;

// One system input record, field for field the INPUT of SendInput: the type
// says which half counts.
struct InputRecord {
  enum class Type : std::uint32_t { Mouse = 0, Keyboard = 1 };
  struct Mouse {
    std::int32_t dx = 0;  // 0..65535 across the virtual screen
    std::int32_t dy = 0;
    std::uint32_t mouseData = 0;  // wheel delta (signed) or X button number
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
    friend bool operator==(const Mouse&, const Mouse&) = default;
  };
  struct Keyboard {
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;  // scan code, or the UTF-16 unit with the Unicode flag
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
    friend bool operator==(const Keyboard&, const Keyboard&) = default;
  };

  Type type = Type::Mouse;
  Mouse mi;
  Keyboard ki;

  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The bounding rectangle of all monitors in desktop pixels (the system
// metrics SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN,
// SM_CYVIRTUALSCREEN).
struct VirtualScreen {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

// What injection needs of the system. Send is called once per record.
class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // Read afresh for every mouse record: monitors come and go during a session.
  virtual VirtualScreen Screen() = 0;
  virtual base::Error Send(const InputRecord& record) = 0;
};

struct ScanCode {
  std::uint16_t Code = 0;
  bool Extended = false;  // an E0-prefixed key
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// The set-1 scan code of a KeyboardEvent.code name, if it has one.
std::optional<ScanCode> LookupScanCode(std::string_view code);

// One axis of a desktop position as an absolute coordinate, 0..65535 over the
// virtual screen's extent on that axis (origin and size); positions off the
// screen land on its nearest edge.
std::int32_t NormaliseCoordinate(std::int64_t position, std::int32_t origin, std::int32_t size);

// The mouse record for a desktop position with the given flags and data.
InputRecord MouseRecord(const VirtualScreen& screen, std::int64_t x, std::int64_t y, std::uint32_t flags,
                        std::uint32_t data = 0);
// The key record for a scan code (or UTF-16 unit) and flags.
InputRecord KeyRecord(std::uint16_t scan, std::uint32_t flags);

// Injects one event through the system: checks it, builds its records and sends
// them one by one; the first failure ends the event.
base::Error InjectEvent(InputSystem& system, const Event& e);

// The failure of one SendInput call that sent nothing: no error code from the
// system means it was blocked.
base::Error SendInputFailure(const base::Error& systemError);

}  // namespace fernlight::input
