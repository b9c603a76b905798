#include "internal/input/inject.h"

#include <array>
#include <limits>
#include <memory>
#include <string>

#include "internal/base/text.h"

namespace fernlight::input {
namespace {

// Set 1 codes 0x01 to 0x53, in code order: the name at index i has code i + 1.
constexpr std::array<std::string_view, 0x53> kPlainInOrder = {
    "Escape",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "Digit0",
    "Minus",
    "Equal",
    "Backspace",
    "Tab",
    "KeyQ",
    "KeyW",
    "KeyE",
    "KeyR",
    "KeyT",
    "KeyY",
    "KeyU",
    "KeyI",
    "KeyO",
    "KeyP",
    "BracketLeft",
    "BracketRight",
    "Enter",
    "ControlLeft",
    "KeyA",
    "KeyS",
    "KeyD",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyJ",
    "KeyK",
    "KeyL",
    "Semicolon",
    "Quote",
    "Backquote",
    "ShiftLeft",
    "Backslash",
    "KeyZ",
    "KeyX",
    "KeyC",
    "KeyV",
    "KeyB",
    "KeyN",
    "KeyM",
    "Comma",
    "Period",
    "Slash",
    "ShiftRight",
    "NumpadMultiply",
    "AltLeft",
    "Space",
    "CapsLock",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "NumLock",
    "ScrollLock",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadSubtract",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "NumpadAdd",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad0",
    "NumpadDecimal",
};

struct named {
  std::string_view name;
  std::uint16_t code;
};

constexpr std::array<named, 3> kPlainAfter = {{{"IntlBackslash", 0x56}, {"F11", 0x57}, {"F12", 0x58}}};

// The E0-prefixed keys.
constexpr std::array<named, 18> kExtended = {{
    {"NumpadEnter", 0x1C},
    {"ControlRight", 0x1D},
    {"NumpadDivide", 0x35},
    {"PrintScreen", 0x37},
    {"AltRight", 0x38},
    {"Home", 0x47},
    {"ArrowUp", 0x48},
    {"PageUp", 0x49},
    {"ArrowLeft", 0x4B},
    {"ArrowRight", 0x4D},
    {"End", 0x4F},
    {"ArrowDown", 0x50},
    {"PageDown", 0x51},
    {"Insert", 0x52},
    {"Delete", 0x53},
    {"MetaLeft", 0x5B},
    {"MetaRight", 0x5C},
    {"ContextMenu", 0x5D},
}};

// Longer key names are not echoed back to the viewer.
constexpr std::size_t kMaxEchoedCode = 40;
// At most a character made of two surrogate pairs is typed.
constexpr std::size_t kMaxTypedUnits = 4;

// "unknown input event: detail", still recognisable as ErrUnknownEvent.
class unknownEvent final : public base::ErrorBase {
 public:
  explicit unknownEvent(std::string detail) : detail_(std::move(detail)) {}
  std::string Text() const override { return ErrUnknownEvent.Text() + ": " + detail_; }
  const base::Error* Cause() const override { return &ErrUnknownEvent; }

 private:
  std::string detail_;
};

base::Error unknown(std::string detail) { return base::Error(std::make_shared<unknownEvent>(std::move(detail))); }

// The wheel data for a movement in hundredths of a notch, sign given; none when
// it does not fit the record's signed 32 bits.
std::optional<std::int32_t> wheelData(std::int64_t movement, std::int64_t sign) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kWheelNotch;
  if (movement > kLimit || movement < -kLimit) return std::nullopt;
  const std::int64_t data = movement * sign * kWheelNotch / 100;  // truncates toward zero
  if (data > std::numeric_limits<std::int32_t>::max() || data < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(data);
}

// Each UTF-16 unit of the character pressed and released as Unicode input.
base::Error sendText(InputSystem& system, std::string_view text) {
  if (!base::ValidUTF8(text)) return unknown("character not typeable");
  const std::u16string units = base::UTF8ToUTF16(text);
  if (units.empty() || units.size() > kMaxTypedUnits) return unknown("character not typeable");
  for (char16_t unit : units) {
    if (auto err = system.Send(KeyRecord(unit, kKeyFlagUnicode))) return err;
    if (auto err = system.Send(KeyRecord(unit, kKeyFlagUnicode | kKeyFlagUp))) return err;
  }
  return {};
}

base::Error sendMouse(InputSystem& system, const Event& e, std::uint32_t flags, std::uint32_t data = 0) {
  return system.Send(MouseRecord(system.Screen(), e.X, e.Y, flags, data));
}

base::Error injectKey(InputSystem& system, const Event& e) {
  if (e.Text && !e.Char.empty()) return e.Down ? sendText(system, e.Char) : base::Error();
  if (auto scan = LookupScanCode(e.Code)) {
    std::uint32_t flags = kKeyFlagScanCode;
    if (scan->Extended) flags |= kKeyFlagExtended;
    if (!e.Down) flags |= kKeyFlagUp;
    return system.Send(KeyRecord(scan->Code, flags));
  }
  if (!e.Char.empty()) return e.Down ? sendText(system, e.Char) : base::Error();
  std::string what;
  if (e.Code.empty()) {
    what = "the browser sent no key name";
  } else if (e.Code.size() > kMaxEchoedCode) {
    what = "an over-long key name";
  } else {
    what = "key name " + e.Code;
  }
  return unknown(what + ", and no character to type instead");
}

base::Error injectWheel(InputSystem& system, const Event& e) {
  // Both axes are checked before either is sent, so that an event is refused whole.
  const auto vertical = wheelData(e.DY, -1);
  const auto horizontal = wheelData(e.DX, 1);
  if (!vertical) return unknown("wheel movement " + std::to_string(e.DY) + " out of range");
  if (!horizontal) return unknown("wheel movement " + std::to_string(e.DX) + " out of range");
  if (e.DY != 0) {
    if (auto err = sendMouse(system, e, kMouseFlagWheel | kMouseFlagMove, static_cast<std::uint32_t>(*vertical))) {
      return err;
    }
  }
  if (e.DX != 0)
    return sendMouse(system, e, kMouseFlagHWheel | kMouseFlagMove, static_cast<std::uint32_t>(*horizontal));
  return {};
}

base::Error injectButton(InputSystem& system, const Event& e) {
  struct buttonFlags {
    std::uint32_t down, up, data;
  };
  static constexpr std::array<buttonFlags, 5> kButtons = {{
      {kMouseFlagLeftDown, kMouseFlagLeftUp, 0},
      {kMouseFlagMiddleDown, kMouseFlagMiddleUp, 0},
      {kMouseFlagRightDown, kMouseFlagRightUp, 0},
      {kMouseFlagXDown, kMouseFlagXUp, 1},
      {kMouseFlagXDown, kMouseFlagXUp, 2},
  }};
  if (e.Button < 0 || e.Button >= std::int64_t(kButtons.size())) {
    return unknown("mouse button " + std::to_string(e.Button));
  }
  const buttonFlags& b = kButtons[std::size_t(e.Button)];
  return sendMouse(system, e, kMouseFlagMove | (e.Down ? b.down : b.up), b.data);
}

}  // namespace

std::optional<ScanCode> LookupScanCode(std::string_view code) {
  for (std::size_t i = 0; i < kPlainInOrder.size(); ++i) {
    if (kPlainInOrder[i] == code) return ScanCode{std::uint16_t(i + 1), false};
  }
  for (const named& n : kPlainAfter) {
    if (n.name == code) return ScanCode{n.code, false};
  }
  for (const named& n : kExtended) {
    if (n.name == code) return ScanCode{n.code, true};
  }
  return std::nullopt;
}

std::int32_t NormaliseCoordinate(std::int64_t position, std::int32_t origin, std::int32_t size) {
  if (size <= 1) return 0;
  // Compared before subtracting: a viewer's position may be anything a 64-bit
  // integer holds.
  const std::int64_t last = std::int64_t(size) - 1;
  std::int64_t offset;
  if (position <= origin) {
    offset = 0;
  } else if (position >= origin + last) {
    offset = last;
  } else {
    offset = position - origin;
  }
  return static_cast<std::int32_t>((offset * 65535 + last / 2) / last);
}

InputRecord MouseRecord(const VirtualScreen& screen, std::int64_t x, std::int64_t y, std::uint32_t flags,
                        std::uint32_t data) {
  InputRecord r;
  r.type = InputRecord::Type::Mouse;
  r.mi.dx = NormaliseCoordinate(x, screen.Left, screen.Width);
  r.mi.dy = NormaliseCoordinate(y, screen.Top, screen.Height);
  r.mi.mouseData = data;
  r.mi.dwFlags = flags | kMouseFlagAbsolute | kMouseFlagVirtualDesk;
  r.mi.time = 0;
  r.mi.dwExtraInfo = kInjectedInputMarker;
  return r;
}

InputRecord KeyRecord(std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.ki.wVk = 0;
  r.ki.wScan = scan;
  r.ki.dwFlags = flags;
  r.ki.time = 0;
  r.ki.dwExtraInfo = kInjectedInputMarker;
  return r;
}

base::Error InjectEvent(InputSystem& system, const Event& e) {
  if (e.Kind == kKey) return injectKey(system, e);
  if (e.Kind == kWheel) return injectWheel(system, e);
  if (e.Kind == kMouseMove) return sendMouse(system, e, kMouseFlagMove);
  if (e.Kind == kMouseButton) return injectButton(system, e);
  return ErrUnknownEvent;
}

base::Error SendInputFailure(const base::Error& systemError) {
  if (!systemError) {
    return base::NewError("SendInput was blocked (another application has the input queue, or the desktop is secure)");
  }
  return base::Describe("SendInput", systemError);
}

}  // namespace fernlight::input
