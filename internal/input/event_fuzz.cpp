// libFuzzer target for a viewer's input event, from its JSON text to the
// records SendInput would get. Beyond "no crash" it checks:
// - an event that was read writes to JSON that reads back as the same event;
// - a refused event sends nothing, and its failure is an unknown input event;
// - every record carries the marker and time 0, and only the flags its kind has;
// - mouse coordinates stay within 0..65535, on every kind of virtual screen;
// - typed units are pressed and released in pairs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/input/event.h"
#include "internal/input/inject.h"

namespace {

using namespace fernlight;
using namespace fernlight::input;

constexpr auto& broken = base::InvariantBroken;

struct recordingSystem final : InputSystem {
  VirtualScreen screen;
  std::vector<InputRecord> sent;
  VirtualScreen Screen() override { return screen; }
  base::Error Send(const InputRecord& r) override {
    sent.push_back(r);
    return {};
  }
};

constexpr std::uint32_t kMouseFlags = kMouseFlagMove | kMouseFlagLeftDown | kMouseFlagLeftUp | kMouseFlagRightDown |
                                      kMouseFlagRightUp | kMouseFlagMiddleDown | kMouseFlagMiddleUp | kMouseFlagXDown |
                                      kMouseFlagXUp | kMouseFlagWheel | kMouseFlagHWheel | kMouseFlagVirtualDesk |
                                      kMouseFlagAbsolute;
constexpr std::uint32_t kKeyFlags = kKeyFlagExtended | kKeyFlagUp | kKeyFlagUnicode | kKeyFlagScanCode;

void check(const Event& e, const VirtualScreen& screen, std::string_view input) {
  recordingSystem system;
  system.screen = screen;
  const base::Error err = InjectEvent(system, e);
  if (err) {
    if (!err.Is(ErrUnknownEvent)) broken("a failure that is not an unknown input event", input);
    if (!system.sent.empty()) broken("a refused event sent records", input);
    if (!KnownKind(e.Kind) && err != ErrUnknownEvent) broken("an unknown kind with a detailed failure", input);
    return;
  }
  if (!KnownKind(e.Kind)) broken("an unknown kind was injected", input);
  for (std::size_t i = 0; i < system.sent.size(); ++i) {
    const InputRecord& r = system.sent[i];
    if (r.type == InputRecord::Type::Mouse) {
      if (r.mi.dwExtraInfo != kInjectedInputMarker || r.mi.time != 0)
        broken("a mouse record without the marker", input);
      if (r.mi.dx < 0 || r.mi.dx > 65535 || r.mi.dy < 0 || r.mi.dy > 65535)
        broken("a coordinate off the screen", input);
      if ((r.mi.dwFlags & ~kMouseFlags) != 0) broken("an unknown mouse flag", input);
      const std::uint32_t always = kMouseFlagMove | kMouseFlagAbsolute | kMouseFlagVirtualDesk;
      if ((r.mi.dwFlags & always) != always) broken("a mouse record that is not an absolute move", input);
    } else {
      if (r.ki.dwExtraInfo != kInjectedInputMarker || r.ki.time != 0) broken("a key record without the marker", input);
      if (r.ki.wVk != 0 || (r.ki.dwFlags & ~kKeyFlags) != 0)
        broken("a key record with a virtual key or odd flags", input);
      if (r.ki.dwFlags & kKeyFlagUnicode) {
        const bool release = (i % 2) == 1;
        if (bool(r.ki.dwFlags & kKeyFlagUp) != release) broken("typed units out of pairs", input);
        if (release && system.sent[i - 1].ki.wScan != r.ki.wScan) broken("a unit released that was not pressed", input);
      } else if (r.ki.wScan == 0 || r.ki.wScan > 0x5D) {
        broken("a scan code outside the tables", input);
      }
    }
  }
  if (e.Kind == kWheel && system.sent.size() != std::size_t(e.DY != 0) + std::size_t(e.DX != 0)) {
    broken("a wheel record count that does not match the movement", input);
  }
  if ((e.Kind == kMouseMove || e.Kind == kMouseButton) && system.sent.size() != 1)
    broken("not one mouse record", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto e = ParseEvent(input);
  if (!e) return 0;
  auto again = ParseEvent(EventJSON(*e));
  if (!again || *again != *e) broken("the event's JSON does not read back as the event", input);
  for (const VirtualScreen& screen : {VirtualScreen{0, 0, 1920, 1080}, VirtualScreen{-1920, -300, 3840, 1380},
                                      VirtualScreen{5, 5, 1, 1}, VirtualScreen{}}) {
    check(*e, screen, input);
  }
  return 0;
}
