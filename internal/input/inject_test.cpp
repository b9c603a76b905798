#include "internal/input/inject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace fernlight::input {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

constexpr VirtualScreen kOneMonitor{0, 0, 1920, 1080};
// A second monitor left of the primary one and a third higher up on its right.
constexpr VirtualScreen kThreeMonitors{-1920, -300, 3840, 1380};

// Records what would reach SendInput; fails the send numbered failAt (from 0).
struct fakeSystem final : InputSystem {
  std::vector<VirtualScreen> screens{kOneMonitor};  // one per read, the last repeated
  std::size_t screenReads = 0;
  std::vector<InputRecord> sent;
  int attempts = 0;
  int failAt = -1;
  base::Error failure = base::NewError("SendInput: Access is denied.");

  VirtualScreen Screen() override { return screens[std::min(screenReads++, screens.size() - 1)]; }
  base::Error Send(const InputRecord& r) override {
    if (attempts++ == failAt) return failure;
    sent.push_back(r);
    return {};
  }
};

// Expected records, written out field by field.
InputRecord key(std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.ki = {.wVk = 0, .wScan = scan, .dwFlags = flags, .time = 0, .dwExtraInfo = kInjectedInputMarker};
  return r;
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags, std::int32_t data = 0) {
  InputRecord r;
  r.type = InputRecord::Type::Mouse;
  r.mi = {.dx = dx,
          .dy = dy,
          .mouseData = static_cast<std::uint32_t>(data),
          .dwFlags = flags,
          .time = 0,
          .dwExtraInfo = kInjectedInputMarker};
  return r;
}

// A typed UTF-16 unit: pressed, then released.
std::vector<InputRecord> typed(std::initializer_list<std::uint16_t> units) {
  std::vector<InputRecord> out;
  for (std::uint16_t u : units) {
    out.push_back(key(u, 0x0004));
    out.push_back(key(u, 0x0006));
  }
  return out;
}

struct injectCase {
  const char* name;
  Event event;
  std::vector<InputRecord> want;
  std::string error;  // the failure's text; empty for success
};

void runCases(const std::vector<injectCase>& cases, VirtualScreen screen = kOneMonitor) {
  for (const injectCase& c : cases) {
    fakeSystem system;
    system.screens = {screen};
    const base::Error err = InjectEvent(system, c.event);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(err.Is(ErrUnknownEvent)) << c.name;
    }
    EXPECT_EQ(system.sent, c.want) << c.name;
  }
}

TEST(Inject, Keys) {
  const std::string longName(41, 'K');
  const std::string fortyName(40, 'K');
  runCases({
      {"KeyQ down", {.Kind = "key", .Down = true, .Code = "KeyQ"}, {key(0x10, 0x0008)}, ""},
      {"KeyQ up", {.Kind = "key", .Down = false, .Code = "KeyQ"}, {key(0x10, 0x000A)}, ""},
      {"ArrowLeft down", {.Kind = "key", .Down = true, .Code = "ArrowLeft"}, {key(0x4B, 0x0009)}, ""},
      {"ArrowLeft up", {.Kind = "key", .Down = false, .Code = "ArrowLeft"}, {key(0x4B, 0x000B)}, ""},
      {"Enter", {.Kind = "key", .Down = true, .Code = "Enter"}, {key(0x1C, 0x0008)}, ""},
      {"NumpadEnter", {.Kind = "key", .Down = true, .Code = "NumpadEnter"}, {key(0x1C, 0x0009)}, ""},
      {"MetaLeft", {.Kind = "key", .Down = true, .Code = "MetaLeft"}, {key(0x5B, 0x0009)}, ""},
      {"F12 with a char", {.Kind = "key", .Down = true, .Code = "F12", .Char = "x"}, {key(0x58, 0x0008)}, ""},
      {"F13 without a char",
       {.Kind = "key", .Down = true, .Code = "F13"},
       {},
       "unknown input event: key name F13, and no character to type instead"},
      {"F13 types its char on down", {.Kind = "key", .Down = true, .Code = "F13", .Char = "x"}, typed({'x'}), ""},
      {"F13 does nothing on up", {.Kind = "key", .Down = false, .Code = "F13", .Char = "x"}, {}, ""},
      {"text types instead of the key",
       {.Kind = "key", .Down = true, .Code = "KeyE", .Char = "\u00e9", .Text = true},
       typed({0xE9}),
       ""},
      {"text does nothing on up",
       {.Kind = "key", .Down = false, .Code = "KeyE", .Char = "\u00e9", .Text = true},
       {},
       ""},
      {"text without a char presses the key",
       {.Kind = "key", .Down = true, .Code = "KeyE", .Text = true},
       {key(0x12, 0x0008)},
       ""},
      {"a character of two units", {.Kind = "key", .Down = true, .Char = "\U0001F600"}, typed({0xD83D, 0xDE00}), ""},
      {"four units are typed", {.Kind = "key", .Down = true, .Char = "abcd"}, typed({'a', 'b', 'c', 'd'}), ""},
      {"five units are not",
       {.Kind = "key", .Down = true, .Char = "abcde"},
       {},
       "unknown input event: character not typeable"},
      {"two pairs and one more",
       {.Kind = "key", .Down = true, .Code = "F20", .Char = "\U0001F600\U0001F600a"},
       {},
       "unknown input event: character not typeable"},
      {"a char that is not UTF-8",
       {.Kind = "key", .Down = true, .Code = "F13", .Char = "\xff"},
       {},
       "unknown input event: character not typeable"},
      {"no key name",
       {.Kind = "key", .Down = true},
       {},
       "unknown input event: the browser sent no key name, and no character to type instead"},
      {"no key name, released",
       {.Kind = "key", .Down = false},
       {},
       "unknown input event: the browser sent no key name, and no character to type instead"},
      {"names are case-sensitive",
       {.Kind = "key", .Down = true, .Code = "keyq"},
       {},
       "unknown input event: key name keyq, and no character to type instead"},
      {"a 40-byte name is echoed",
       {.Kind = "key", .Down = true, .Code = fortyName},
       {},
       "unknown input event: key name " + fortyName + ", and no character to type instead"},
      {"a longer one is not",
       {.Kind = "key", .Down = true, .Code = longName},
       {},
       "unknown input event: an over-long key name, and no character to type instead"},
  });
}

TEST(Inject, MouseMovesAndButtons) {
  // At the middle of a 1920 x 1080 screen.
  constexpr std::int32_t x = 32785, y = 32798;
  auto at = [](Event e) {
    e.X = 960;
    e.Y = 540;
    return e;
  };
  runCases({
      {"move", at({.Kind = "mouse_move"}), {mouse(x, y, 0xC001)}, ""},
      {"left down", at({.Kind = "mouse_button", .Button = 0, .Down = true}), {mouse(x, y, 0xC003)}, ""},
      {"left up", at({.Kind = "mouse_button", .Button = 0}), {mouse(x, y, 0xC005)}, ""},
      {"middle down", at({.Kind = "mouse_button", .Button = 1, .Down = true}), {mouse(x, y, 0xC021)}, ""},
      {"middle up", at({.Kind = "mouse_button", .Button = 1}), {mouse(x, y, 0xC041)}, ""},
      {"right down", at({.Kind = "mouse_button", .Button = 2, .Down = true}), {mouse(x, y, 0xC009)}, ""},
      {"right up", at({.Kind = "mouse_button", .Button = 2}), {mouse(x, y, 0xC011)}, ""},
      {"first side down", at({.Kind = "mouse_button", .Button = 3, .Down = true}), {mouse(x, y, 0xC081, 1)}, ""},
      {"first side up", at({.Kind = "mouse_button", .Button = 3}), {mouse(x, y, 0xC101, 1)}, ""},
      {"second side down", at({.Kind = "mouse_button", .Button = 4, .Down = true}), {mouse(x, y, 0xC081, 2)}, ""},
      {"second side up", at({.Kind = "mouse_button", .Button = 4}), {mouse(x, y, 0xC101, 2)}, ""},
      {"button 7", at({.Kind = "mouse_button", .Button = 7, .Down = true}), {}, "unknown input event: mouse button 7"},
      {"button 5", at({.Kind = "mouse_button", .Button = 5}), {}, "unknown input event: mouse button 5"},
      {"button -1", at({.Kind = "mouse_button", .Button = -1}), {}, "unknown input event: mouse button -1"},
      {"button far out",
       at({.Kind = "mouse_button", .Button = kMin64}),
       {},
       "unknown input event: mouse button -9223372036854775808"},
  });
}

TEST(Inject, Wheel) {
  constexpr std::uint32_t v = 0xC801, h = 0xD001;
  runCases({
      {"dy 100 is a notch toward the user", {.Kind = "wheel", .DY = 100}, {mouse(0, 0, v, -120)}, ""},
      {"dy 50", {.Kind = "wheel", .DY = 50}, {mouse(0, 0, v, -60)}, ""},
      {"dy 1", {.Kind = "wheel", .DY = 1}, {mouse(0, 0, v, -1)}, ""},
      {"dy -1", {.Kind = "wheel", .DY = -1}, {mouse(0, 0, v, 1)}, ""},
      {"dy -100", {.Kind = "wheel", .DY = -100}, {mouse(0, 0, v, 120)}, ""},
      {"dy 3 truncates toward zero", {.Kind = "wheel", .DY = 3}, {mouse(0, 0, v, -3)}, ""},
      {"dy -4 truncates toward zero", {.Kind = "wheel", .DY = -4}, {mouse(0, 0, v, 4)}, ""},
      {"dx -100", {.Kind = "wheel", .DX = -100}, {mouse(0, 0, h, -120)}, ""},
      {"dx 250", {.Kind = "wheel", .DX = 250}, {mouse(0, 0, h, 300)}, ""},
      {"both, vertical first",
       {.Kind = "wheel", .DX = 100, .DY = 100},
       {mouse(0, 0, v, -120), mouse(0, 0, h, 120)},
       ""},
      {"neither", {.Kind = "wheel"}, {}, ""},
      {"at a position", {.Kind = "wheel", .X = 1919, .Y = 1079, .DY = 100}, {mouse(65535, 65535, v, -120)}, ""},
      {"the largest vertical delta", {.Kind = "wheel", .DY = 1789569707}, {mouse(0, 0, v, INT32_MIN)}, ""},
      {"the largest horizontal delta", {.Kind = "wheel", .DX = 1789569706}, {mouse(0, 0, h, INT32_MAX)}, ""},
      {"vertical too large",
       {.Kind = "wheel", .DY = 1789569708},
       {},
       "unknown input event: wheel movement 1789569708 out of range"},
      {"horizontal too large",
       {.Kind = "wheel", .DX = 1789569707},
       {},
       "unknown input event: wheel movement 1789569707 out of range"},
      {"horizontal too large stops the vertical too",
       {.Kind = "wheel", .DX = kMin64, .DY = 100},
       {},
       "unknown input event: wheel movement -9223372036854775808 out of range"},
      {"beyond what a product holds",
       {.Kind = "wheel", .DY = kMax64},
       {},
       "unknown input event: wheel movement 9223372036854775807 out of range"},
  });
}

TEST(Inject, OtherKindsAreUnknown) {
  for (const char* kind : {"", "Key", "scroll", "mouse"}) {
    fakeSystem system;
    EXPECT_EQ(InjectEvent(system, Event{.Kind = kind, .Down = true, .Code = "KeyQ"}), ErrUnknownEvent) << kind;
    EXPECT_EQ(system.attempts, 0);
  }
}

TEST(Inject, NormalisesAcrossTheVirtualScreen) {
  struct axis {
    std::int64_t position;
    std::int32_t origin, size, want;
  };
  const std::vector<axis> cases = {
      // One 1920-pixel monitor: the last pixel is 65535, off the edges is clamped.
      {1919, 0, 1920, 65535},
      {0, 0, 1920, 0},
      {5000, 0, 1920, 65535},
      {-20, 0, 1920, 0},
      {960, 0, 1920, 32785},  // 32784.9 rounds up
      {1, 0, 1920, 34},       // 34.15 rounds down
      {540, 0, 1080, 32798},
      // Monitors left of and above the primary one: negative origins.
      {-1920, -1920, 3840, 0},
      {-2000, -1920, 3840, 0},
      {-1, -1920, 3840, 32759},
      {0, -1920, 3840, 32776},
      {1919, -1920, 3840, 65535},
      {-300, -300, 1380, 0},
      {0, -300, 1380, 14257},
      {1079, -300, 1380, 65535},
      // Degenerate sizes.
      {0, 0, 2, 0},
      {1, 0, 2, 65535},
      {5, 5, 1, 0},
      {7, 0, 0, 0},
      {7, 0, -5, 0},
      // Positions no screen has, without overflow.
      {kMax64, -1920, 3840, 65535},
      {kMin64, -1920, 3840, 0},
      {kMax64, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 65535},
      {kMin64, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 0},
  };
  for (const axis& c : cases) {
    EXPECT_EQ(NormaliseCoordinate(c.position, c.origin, c.size), c.want)
        << c.position << " on " << c.origin << "+" << c.size;
  }
  runCases({{"on three monitors", {.Kind = "mouse_move", .X = 0, .Y = 0}, {mouse(32776, 14257, 0xC001)}, ""},
            {"on the far left", {.Kind = "mouse_move", .X = -1920, .Y = -300}, {mouse(0, 0, 0xC001)}, ""}},
           kThreeMonitors);
}

TEST(Inject, ReadsTheScreenForEveryMouseRecord) {
  fakeSystem system;
  system.screens = {kOneMonitor, kThreeMonitors};
  EXPECT_FALSE(InjectEvent(system, Event{.Kind = "wheel", .X = 0, .Y = 0, .DX = 100, .DY = 100}));
  EXPECT_EQ(system.screenReads, 2u);
  EXPECT_EQ(system.sent, (std::vector{mouse(0, 0, 0xC801, -120), mouse(32776, 14257, 0xD001, 120)}));
}

TEST(Inject, TheFirstFailedSendEndsTheEvent) {
  struct failCase {
    const char* name;
    Event event;
    int failAt;
    int attempts;
  };
  const std::vector<failCase> cases = {
      {"vertical wheel", {.Kind = "wheel", .DX = 100, .DY = 100}, 0, 1},
      {"horizontal wheel", {.Kind = "wheel", .DX = 100, .DY = 100}, 1, 2},
      {"a unit's press", {.Kind = "key", .Down = true, .Char = "ab"}, 0, 1},
      {"a unit's release", {.Kind = "key", .Down = true, .Char = "ab"}, 1, 2},
      {"the second unit", {.Kind = "key", .Down = true, .Char = "ab"}, 2, 3},
      {"a key", {.Kind = "key", .Down = true, .Code = "KeyA"}, 0, 1},
      {"a move", {.Kind = "mouse_move"}, 0, 1},
      {"a button", {.Kind = "mouse_button", .Button = 2, .Down = true}, 0, 1},
  };
  for (const failCase& c : cases) {
    fakeSystem system;
    system.failAt = c.failAt;
    EXPECT_EQ(InjectEvent(system, c.event), system.failure) << c.name;
    EXPECT_EQ(system.attempts, c.attempts) << c.name;
  }
}

TEST(Inject, EveryRecordCarriesTheMarker) {
  static_assert(kInjectedInputMarker <= 0xFFFFFFFFu, "the marker is a 32-bit value");
  EXPECT_NE(kInjectedInputMarker, 0u);
  fakeSystem system;
  for (const Event& e : {Event{.Kind = "mouse_move"}, Event{.Kind = "mouse_button", .Button = 4, .Down = true},
                         Event{.Kind = "wheel", .DX = 5, .DY = 5}, Event{.Kind = "key", .Down = true, .Code = "Home"},
                         Event{.Kind = "key", .Down = true, .Char = "\U0001F600"}}) {
    EXPECT_FALSE(InjectEvent(system, e)) << String(e);
  }
  ASSERT_EQ(system.sent.size(), 9u);
  for (const InputRecord& r : system.sent) {
    EXPECT_EQ(r.type == InputRecord::Type::Mouse ? r.mi.dwExtraInfo : r.ki.dwExtraInfo, kInjectedInputMarker);
    EXPECT_EQ(r.type == InputRecord::Type::Mouse ? r.mi.time : r.ki.time, 0u);
  }
}

TEST(ScanCodes, ThePlainAndTheExtendedTables) {
  // The plain keys are set 1's codes 1 to 0x53 in order, then three more.
  const std::vector<std::pair<const char*, std::uint16_t>> plain = {
      {"Escape", 0x01},
      {"Digit1", 0x02},
      {"Digit9", 0x0A},
      {"Digit0", 0x0B},
      {"Backspace", 0x0E},
      {"Tab", 0x0F},
      {"KeyQ", 0x10},
      {"KeyP", 0x19},
      {"Enter", 0x1C},
      {"ControlLeft", 0x1D},
      {"KeyA", 0x1E},
      {"Backquote", 0x29},
      {"ShiftLeft", 0x2A},
      {"Backslash", 0x2B},
      {"KeyZ", 0x2C},
      {"KeyM", 0x32},
      {"Slash", 0x35},
      {"ShiftRight", 0x36},
      {"NumpadMultiply", 0x37},
      {"AltLeft", 0x38},
      {"Space", 0x39},
      {"CapsLock", 0x3A},
      {"F1", 0x3B},
      {"F10", 0x44},
      {"NumLock", 0x45},
      {"ScrollLock", 0x46},
      {"Numpad7", 0x47},
      {"NumpadSubtract", 0x4A},
      {"NumpadAdd", 0x4E},
      {"Numpad0", 0x52},
      {"NumpadDecimal", 0x53},
      {"IntlBackslash", 0x56},
      {"F11", 0x57},
      {"F12", 0x58},
  };
  for (const auto& [name, code] : plain) EXPECT_EQ(LookupScanCode(name), (ScanCode{code, false})) << name;
  const std::vector<std::pair<const char*, std::uint16_t>> extended = {
      {"NumpadEnter", 0x1C}, {"ControlRight", 0x1D}, {"NumpadDivide", 0x35}, {"PrintScreen", 0x37},
      {"AltRight", 0x38},    {"Home", 0x47},         {"ArrowUp", 0x48},      {"PageUp", 0x49},
      {"ArrowLeft", 0x4B},   {"ArrowRight", 0x4D},   {"End", 0x4F},          {"ArrowDown", 0x50},
      {"PageDown", 0x51},    {"Insert", 0x52},       {"Delete", 0x53},       {"MetaLeft", 0x5B},
      {"MetaRight", 0x5C},   {"ContextMenu", 0x5D},
  };
  for (const auto& [name, code] : extended) EXPECT_EQ(LookupScanCode(name), (ScanCode{code, true})) << name;
  for (const char* name : {"", "F13", "F24", "Pause", "IntlRo", "IntlYen", "Lang1", "AudioVolumeUp", "BrowserBack",
                           "Fn", "keya", "KeyA ", "Numpad", "Unidentified"}) {
    EXPECT_FALSE(LookupScanCode(name).has_value()) << name;
  }
}

TEST(ScanCodes, EveryPlainCodeFromOneToTheLastHasOneName) {
  // Built from the names of all letters, digits and the rest: 86 names, each
  // code once.
  std::vector<std::string> names = {"Escape",      "Minus",         "Equal",        "Backspace",      "Tab",
                                    "BracketLeft", "BracketRight",  "Enter",        "ControlLeft",    "Semicolon",
                                    "Quote",       "Backquote",     "ShiftLeft",    "Backslash",      "Comma",
                                    "Period",      "Slash",         "ShiftRight",   "NumpadMultiply", "AltLeft",
                                    "Space",       "CapsLock",      "NumLock",      "ScrollLock",     "NumpadSubtract",
                                    "NumpadAdd",   "NumpadDecimal", "IntlBackslash"};
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Numpad") + c);
  for (int f = 1; f <= 12; ++f) names.push_back("F" + std::to_string(f));
  ASSERT_EQ(names.size(), 86u);
  std::set<std::uint16_t> codes;
  for (const std::string& n : names) {
    auto scan = LookupScanCode(n);
    ASSERT_TRUE(scan.has_value()) << n;
    EXPECT_FALSE(scan->Extended) << n;
    codes.insert(scan->Code);
  }
  EXPECT_EQ(codes.size(), 86u);
  for (std::uint16_t c = 1; c <= 0x53; ++c) EXPECT_TRUE(codes.count(c)) << c;
}

TEST(SendInput, FailureTexts) {
  EXPECT_EQ(SendInputFailure(base::Error()).Text(),
            "SendInput was blocked (another application has the input queue, or the desktop is secure)");
  EXPECT_EQ(SendInputFailure(base::NewError("Access is denied.")).Text(), "SendInput: Access is denied.");
}

}  // namespace
}  // namespace fernlight::input
