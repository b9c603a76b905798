// What a technician feels on the JPEG path, in one process: the screen media hub
// with a real viewer connection on loopback (shape loopback to try a slow link,
// for example with tc's tbf inside tools/webrtc-e2e/isolated.sh), a picture of a
// changing dense screen every 100 ms, and a small request (an input event that is
// answered) every second. Prints the age of each picture when its bytes arrive
// and the round trip of the requests, p50 and p95, and pictures per second. Both
// ends share one clock, so an age is the picture's whole way from the capture
// loop to the viewer. Usage: media_slow_link_bench [seconds | --quick]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"
#include "internal/rtc/fake_viewer.h"
#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/stream/fake_capture.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class noInjector final : public input::Injector {
 public:
  base::Error Inject(const input::Event&) override { return {}; }
};

class jpegPlatform final : public mediaPlatform {
 public:
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    return std::unique_ptr<screen::Encoder>(screen::NewJPEGEncoder(60));
  }
  std::shared_ptr<input::Injector> NewInjector() override { return std::make_shared<noInjector>(); }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override { return std::make_unique<screen::FakeSource>(); }
};

// Lines of small dark glyphs on white that move down one line each picture.
void paint(std::vector<std::uint8_t>& px, int w, int h, int shift) {
  std::mt19937 glyphs(7);
  std::fill(px.begin(), px.end(), 0xFF);
  for (int row = 0; row < h / 12; ++row) {
    for (int col = 0; col < w / 7; ++col) {
      const std::uint32_t g = glyphs();
      const int line = (row + shift) % (h / 12);
      for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 5; ++x) {
          if (((g >> (y * 3 + x)) & 1) == 0) continue;
          std::uint8_t* p = &px[((line * 12 + y) * w + col * 7 + x) * 4];
          p[0] = p[1] = p[2] = 0x20;
        }
      }
    }
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

int run(int seconds) {
  std::mutex mu;
  std::map<std::uint64_t, steady::time_point> made, asked;
  std::vector<double> ages, trips;
  std::uint64_t lastFrame = 0;
  std::string report;
  auto seqOf = [](std::string_view t) -> std::uint64_t {
    const std::size_t at = t.find("\"seq\":");
    return at == std::string_view::npos ? 0 : std::stoull(std::string(t.substr(at + 6)));
  };
  auto viewer = rtc::testing::FakeViewer::Create([&](std::span<const std::uint8_t> d, bool isText) {
    const auto now = steady::now();
    std::lock_guard lock(mu);
    if (!isText) {
      if (auto it = made.find(lastFrame); it != made.end()) {
        ages.push_back(std::chrono::duration<double>(now - it->second).count());
      }
      return;
    }
    const std::string_view t(reinterpret_cast<const char*>(d.data()), d.size());
    if (t.starts_with(R"({"t":"frame")")) lastFrame = seqOf(t);
    if (t.starts_with(R"({"t":"stream")")) report = t;
    if (t.starts_with(R"({"t":"input_ok")")) {
      if (auto it = asked.find(seqOf(t)); it != asked.end()) {
        trips.push_back(std::chrono::duration<double>(now - it->second).count());
      }
    }
  });
  if (!viewer) {
    std::fprintf(stderr, "viewer: %s\n", viewer.error().Text().c_str());
    return 1;
  }
  mediaOptions o;
  o.input = true;
  o.noCapture = true;
  o.newViewer = [](viewerConfig c) {
    c.HostAddresses = std::vector<std::string>{"127.0.0.1"};
    return peerViewers({})(std::move(c));
  };
  auto m = newScreenMedia(
      std::make_shared<jpegPlatform>(), [&](std::string_view env) { (void)(*viewer)->Take(env); }, std::move(o));
  if (!m) {
    std::fprintf(stderr, "media: %s\n", m.error().Text().c_str());
    return 1;
  }
  constexpr std::string_view kTech = "operator:t1";
  (*m)->Signal(kTech, (*viewer)->Offer());
  if (!(*viewer)->WaitChannelOpen()) {
    std::fprintf(stderr, "no channel: %s\n", (*viewer)->Failure().c_str());
    return 1;
  }
  (*m)->Control(kTech, "2099-01-01T00:00:00Z");
  const int w = 1280, h = 720;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  screen::Frame f;
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4;
  // A picture before the measurement, and still ticks after it, take the key
  // picture a new viewer asks for: a still key picture would count as one more
  // picture in the hub's numbering than were made here.
  paint(px, w, h, 0);
  f.BGRA = px;
  (*m)->Frame(f);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    (*m)->Idle(10ms);
  }
  std::uint64_t seq = 0, asks = 0;
  for (int i = 0; i < 500 && seq == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    seq = lastFrame;
  }
  const std::uint64_t first = seq;
  const auto start = steady::now();
  for (auto next = start; steady::now() - start < std::chrono::seconds(seconds); next += 10ms) {
    std::this_thread::sleep_until(next);
    const auto t = next - start;
    if (t % 100ms < 10ms) {
      paint(px, w, h, static_cast<int>(seq));
      f.BGRA = px;
      {
        std::lock_guard lock(mu);
        made[++seq] = steady::now();
      }
      (*m)->Frame(f);
    } else {
      (*m)->Idle(10ms);
    }
    if (t % 1s < 10ms) {
      {
        std::lock_guard lock(mu);
        asked[++asks] = steady::now();
      }
      (*viewer)->SendText(R"({"t":"mouse_move","x":1,"y":1,"seq":)" + std::to_string(asks) + "}");
    }
  }
  std::this_thread::sleep_for(1s);
  (*m)->Close();
  std::lock_guard lock(mu);
  std::printf("pictures: %zu of %llu shown, %.1f a second; age p50 %.0f ms, p95 %.0f ms\n", ages.size(),
              static_cast<unsigned long long>(seq - first), double(ages.size()) / seconds, 1000 * percentile(ages, 0.5),
              1000 * percentile(ages, 0.95));
  std::printf("the last stream report: %s\n", report.c_str());
  std::printf("requests: %zu of %llu answered; round trip p50 %.0f ms, p95 %.0f ms\n", trips.size(),
              static_cast<unsigned long long>(asks), 1000 * percentile(trips, 0.5), 1000 * percentile(trips, 0.95));
  return 0;
}

}  // namespace
}  // namespace fernlight::app

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  return fernlight::app::run(arg == "--quick" ? 1 : !arg.empty() ? std::max(1, std::atoi(arg.c_str())) : 20);
}
