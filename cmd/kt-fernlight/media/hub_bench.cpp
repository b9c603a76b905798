// The capture thread's time per picture in the screen media hub with four
// viewers that all read, beside four of which one never reads (its sends never
// complete), on the JPEG path with 300 KB pictures. The viewers are stand-ins
// that copy what they are sent, as a data channel does, so the figures are the
// hub's own cost per picture, not a network's.
//
//   media_hub_bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"
#include "internal/base/fake_clock.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/fake_encoder.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPictureBytes = 300'000;

class benchLink final : public viewerLink {
 public:
  benchLink(viewerConfig c, bool reads) : cfg_(std::move(c)), reads_(reads) {}

  base::Error AddCandidate(const rtc::Candidate&) override { return {}; }
  void Close() override { finish("closed"); }
  void CloseQuietly() override { finish("replaced"); }
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return cfg_.Participant; }
  void RequestKeyframe() override {}
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    if (isText) {
      text_.assign(reinterpret_cast<const char*>(d.data()), d.size());
      return {};
    }
    sink_.assign(d.begin(), d.end());
    ++pictures;
    return {};
  }
  bool WantsKeyframe() override { return false; }
  base::Error WriteSample(std::span<const std::uint8_t>, base::Duration) override { return {}; }
  std::string Codec() const override { return cfg_.Codec; }
  // A viewer that never reads: its send path's work never runs.
  void Post(std::function<void()> f) override {
    if (reads_) {
      f();
    } else if (!held_) {
      held_ = std::move(f);
    }
  }

  int pictures = 0;

 private:
  void finish(std::string_view reason) {
    if (std::exchange(finished_, true)) return;
    cfg_.OnClosed(reason);
  }
  viewerConfig cfg_;
  const bool reads_;
  bool finished_ = false;
  std::function<void()> held_;
  std::vector<std::uint8_t> sink_;
  std::string text_;
};

class jpegPlatform final : public mediaPlatform {
 public:
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    return std::make_unique<screen::FakeJPEG>(std::make_shared<screen::fakeEncoderLog>(),
                                              screen::fakeScript{.outputBytes = kPictureBytes});
  }
  std::shared_ptr<input::Injector> NewInjector() override { return nullptr; }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override { return std::make_unique<screen::FakeSource>(); }
};

struct figures {
  double medianUs = 0, p90Us = 0;
  int pictures = 0, firstViewerPictures = 0, lastViewerPictures = 0;
};

figures run(int readers, int pictures) {
  auto clock = std::make_shared<base::FakeClock>();
  std::vector<std::shared_ptr<benchLink>> links;
  int made = 0;
  mediaOptions o;
  o.clock = clock;
  o.noCapture = true;
  o.newViewer = [&](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
    auto l = std::make_shared<benchLink>(std::move(c), made++ < readers);
    links.push_back(l);
    return std::shared_ptr<viewerLink>(l);
  };
  auto m = newScreenMedia(
      std::make_shared<jpegPlatform>(), [](std::string_view) {}, std::move(o));
  if (!m) return {};
  // Viewers whose offers take a message of any size, so that every picture goes to
  // every viewer that reads.
  constexpr std::string_view kOffer =
      R"({"v":1,"kind":"offer","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:0\r\n"})";
  for (int i = 0; i < 4; ++i) (*m)->Signal("operator:t" + std::to_string(i), kOffer);
  std::vector<std::uint8_t> pixels(64 * 48 * 4, 0x80);
  screen::Frame f;
  f.Width = 64;
  f.Height = 48;
  f.Stride = 64 * 4;
  f.BGRA = pixels;
  std::vector<double> us;
  for (int i = 0; i < pictures; ++i) {
    clock->Advance(40ms);
    const auto start = std::chrono::steady_clock::now();
    (*m)->Frame(f);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  (*m)->Close();
  std::sort(us.begin(), us.end());
  figures r;
  r.medianUs = us[us.size() / 2];
  r.p90Us = us[us.size() * 9 / 10];
  r.pictures = pictures;
  r.firstViewerPictures = links.empty() ? 0 : links.front()->pictures;
  r.lastViewerPictures = links.empty() ? 0 : links.back()->pictures;
  return r;
}

}  // namespace
}  // namespace fernlight::app

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int pictures = quick ? 300 : 3000;
  std::printf("capture thread per picture, 4 viewers, %zu-byte JPEG pictures, %d pictures\n",
              fernlight::app::kPictureBytes, pictures);
  (void)fernlight::app::run(4, pictures);  // a warm-up: the allocator settles on its sizes
  for (int readers : {4, 3}) {
    const auto r = fernlight::app::run(readers, pictures);
    std::printf(
        "  %d reading, %d never reading: median %.1f us, 90th percentile %.1f us; of %d pictures the first viewer "
        "got %d, the last %d\n",
        readers, 4 - readers, r.medianUs, r.p90Us, r.pictures, r.firstViewerPictures, r.lastViewerPictures);
  }
  return 0;
}
