// libFuzzer target for the viewers' data-channel texts through the screen media
// hub: each line of the input is one text from one of two viewers (its first
// byte picks which), or one of a few events ("!bye", "!fail", "!move",
// "!clear", "!frame", "!idle", "!hello") between them. Beyond "no crash":
// - every text a viewer gets is strict JSON with a "t", and each frame text is
//   followed at once by its picture, of the bytes it announces;
// - every injected record carries the marker;
// - once control ends (moved, cleared, the holder gone, the media closed)
//   nothing the holder pressed is still down on the computer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"
#include "internal/base/fake_clock.h"
#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/input/inject.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/fake_encoder.h"

namespace {

using namespace fernlight;
using namespace fernlight::app;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\ndetail: %s\n", what, base::Quote(detail).c_str());
  std::abort();
}

struct fuzzLink final : viewerLink {
  explicit fuzzLink(viewerConfig c) : cfg(std::move(c)) {}
  base::Error AddCandidate(const rtc::Candidate&) override { return {}; }
  void Close() override { finish("closed"); }
  void CloseQuietly() override { finish("replaced"); }
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return cfg.Participant; }
  void RequestKeyframe() override { key = true; }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    if (!isText) {
      if (pendingBytes != d.size()) broken("a picture without its frame text, or of other bytes", cfg.Participant);
      pendingBytes = npos;
      return {};
    }
    const std::string_view t(reinterpret_cast<const char*>(d.data()), d.size());
    if (pendingBytes != npos) broken("a text between a frame text and its picture", t);
    auto v = contract::ParseStrictJSON(t);
    if (!v || !v->IsObject() || !v->Find("t") || !v->Find("t")->IsString()) broken("a text that is not JSON", t);
    if (v->Find("t")->Text() == "frame") pendingBytes = std::stoull(v->Find("bytes")->Text());
    return {};
  }
  bool WantsKeyframe() override { return std::exchange(key, false); }
  base::Error WriteSample(std::span<const std::uint8_t>, base::Duration) override { return {}; }
  std::string Codec() const override { return cfg.Codec; }
  void finish(std::string_view reason) {
    if (finished) return;
    finished = true;
    cfg.OnClosed(reason);
  }
  void say(std::string_view text) {
    cfg.OnData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  viewerConfig cfg;
  bool key = false, finished = false;
  std::size_t pendingBytes = npos;
};

// What is down on the "computer", from the records themselves.
struct fuzzInjector final : input::Injector, input::InputSystem {
  std::set<std::uint32_t> down;  // scan codes (extended in bit 16) and mouse buttons (bit 24)
  base::Error Inject(const input::Event& e) override { return input::InjectEvent(*this, e); }
  input::VirtualScreen Screen() override { return {0, 0, 1920, 1080}; }
  base::Error Send(const input::InputRecord& r) override {
    if (r.type == input::InputRecord::Type::Keyboard) {
      if (r.ki.dwExtraInfo != input::kInjectedInputMarker) broken("a key record without the marker", "");
      if (r.ki.dwFlags & input::kKeyFlagUnicode) return {};
      const std::uint32_t key = r.ki.wScan | ((r.ki.dwFlags & input::kKeyFlagExtended) ? 1u << 16 : 0u);
      if (r.ki.dwFlags & input::kKeyFlagUp) {
        down.erase(key);
      } else {
        down.insert(key);
      }
      return {};
    }
    if (r.mi.dwExtraInfo != input::kInjectedInputMarker) broken("a mouse record without the marker", "");
    const std::uint32_t f = r.mi.dwFlags;
    auto button = [&](std::uint32_t pressed, std::uint32_t released, std::uint32_t id) {
      if (f & pressed) down.insert(id);
      if (f & released) down.erase(id);
    };
    button(input::kMouseFlagLeftDown, input::kMouseFlagLeftUp, 1u << 24);
    button(input::kMouseFlagMiddleDown, input::kMouseFlagMiddleUp, 2u << 24);
    button(input::kMouseFlagRightDown, input::kMouseFlagRightUp, 3u << 24);
    if (f & (input::kMouseFlagXDown | input::kMouseFlagXUp)) {
      button(input::kMouseFlagXDown, input::kMouseFlagXUp, (3u + r.mi.mouseData) << 24);
    }
    return {};
  }
};

struct fuzzPlatform final : mediaPlatform {
  std::shared_ptr<screen::fakeEncoderLog> log = std::make_shared<screen::fakeEncoderLog>();
  std::shared_ptr<fuzzInjector> injector = std::make_shared<fuzzInjector>();
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    log->events.clear();
    return std::make_unique<screen::FakeJPEG>(log, screen::fakeScript{.outputBytes = 3000});
  }
  std::shared_ptr<input::Injector> NewInjector() override { return injector; }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override { return std::make_unique<screen::FakeSource>(); }
};

constexpr std::string_view kViewers[] = {"operator:t1", "operator:t2"};

void nothingHeld(const fuzzInjector& in, const char* when) {
  if (!in.down.empty()) broken("something is still pressed once control ended", when);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto clock = std::make_shared<base::FakeClock>();
  auto plat = std::make_shared<fuzzPlatform>();
  std::vector<std::shared_ptr<fuzzLink>> links(2);
  mediaOptions o;
  o.input = true;
  o.clock = clock;
  o.noCapture = true;
  o.chat = true;
  o.showTyping = [](std::string_view, bool) {};
  o.newViewer = [&](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
    auto l = std::make_shared<fuzzLink>(std::move(c));
    links[l->cfg.Participant == kViewers[0] ? 0 : 1] = l;
    return std::shared_ptr<viewerLink>(l);
  };
  auto made = newScreenMedia(
      plat, [](std::string_view) {}, std::move(o));
  if (!made) broken("no media", made.error().Text());
  auto m = *made;
  const std::string offer =
      R"({"v":1,"kind":"offer","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:262144\r\n"})";
  for (auto v : kViewers) m->Signal(v, offer);
  std::string holder(kViewers[0]);
  m->Control(holder, "2030-01-01T00:00:00Z");
  std::vector<std::uint8_t> pixels(64 * 48 * 4, 0x55);

  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const std::size_t who = static_cast<unsigned char>(line[0]) % 2;
    const std::string from(kViewers[who]);
    line.remove_prefix(1);
    if (line == "!bye" || line == "!fail") {
      const bool wasHolder = from == holder;
      if (line == "!bye") {
        m->Signal(from, R"({"v":1,"kind":"bye"})");
      } else if (links[who]) {
        links[who]->finish("failed");
      }
      if (wasHolder) nothingHeld(*plat->injector, "the holder left");
      m->Signal(from, offer);  // and comes back
    } else if (line == "!move") {
      holder = from == holder ? std::string(kViewers[1 - who]) : from;
      m->Control(holder, "2030-01-01T00:00:00Z");
      // Only the holder's events go in, so whatever is down was the old holder's.
      nothingHeld(*plat->injector, "the lease moved");
    } else if (line == "!clear") {
      m->Control("", "");
      nothingHeld(*plat->injector, "the lease was cleared");
      m->Control(holder, "2030-01-01T00:00:00Z");
    } else if (line == "!frame") {
      screen::Frame f;
      f.Width = 64;
      f.Height = 48;
      f.Stride = 64 * 4;
      f.BGRA = pixels;
      clock->Advance(std::chrono::milliseconds(40));
      m->Frame(f);
    } else if (line == "!idle") {
      clock->Advance(std::chrono::seconds(2));
      m->Idle(std::chrono::seconds(2));
    } else {
      if (links[who]) links[who]->say(line);
    }
  }
  m->Close();
  nothingHeld(*plat->injector, "the media closed");
  return 0;
}
