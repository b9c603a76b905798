// The hub with its real viewer connections, against an in-process viewer on
// loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"
#include "internal/base/select.h"
#include "internal/rtc/fake_viewer.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/fake_encoder.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

class h264Platform final : public mediaPlatform {
 public:
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    return std::make_unique<screen::FakeH264>(log, screen::fakeScript{}, "fake h264", false);
  }
  std::shared_ptr<input::Injector> NewInjector() override { return nullptr; }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override { return std::make_unique<screen::FakeSource>(); }
  std::shared_ptr<screen::fakeEncoderLog> log = std::make_shared<screen::fakeEncoderLog>();
};

// The process's threads as the system counts them.
std::size_t threadsNow() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One viewer costs the two threads of its connection (network and events) and no
// more: the key-frame requests and the link report run on them. Counted with an
// H.264 viewer, whose video track has both; its threads are gone once it left.
TEST(HubPeers, OneViewerRunsOnTwoThreads) {
#ifndef __linux__
  GTEST_SKIP() << "threads are counted in Linux's /proc";
#endif
  // Started before the count: the viewer's own thread, and the process's shared
  // timer thread, which the link report's clock uses.
  base::Result<std::unique_ptr<rtc::testing::FakeViewer>> made = rtc::testing::FakeViewer::Create();
  ASSERT_TRUE(made) << made.error().Text();
  rtc::testing::FakeViewer& viewer = **made;
  base::Timer warm(base::RealClock(), 1h);

  std::mutex mu;
  std::vector<std::string> refused;
  mediaOptions o;
  o.noCapture = true;
  o.newViewer = [](viewerConfig c) {
    c.HostAddresses = std::vector<std::string>{"127.0.0.1"};
    return peerViewers({})(std::move(c));
  };
  auto m = newScreenMedia(
      std::make_shared<h264Platform>(),
      [&](std::string_view env) {
        if (base::Error err = viewer.Take(env)) {
          std::lock_guard lock(mu);
          refused.push_back(err.Text());
        }
      },
      std::move(o));
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ((*m)->codec(), "h264");

  const std::size_t before = threadsNow();
  (*m)->Signal("operator:t1", viewer.Offer());
  ASSERT_TRUE(viewer.WaitChannelOpen()) << viewer.Failure();
  const std::size_t with = threadsNow();
  (*m)->Signal("operator:t1", rtc::testing::FakeViewer::Bye());
  // The connection's threads are joined by now; the system may take a moment
  // more to let go of an ended one (a safety limit, not a timing).
  std::size_t after = threadsNow();
  for (auto until = std::chrono::steady_clock::now() + 20s; after > before && std::chrono::steady_clock::now() < until;
       after = threadsNow()) {
    std::this_thread::yield();
  }
  std::printf("threads: %zu before the offer, %zu with one viewer, %zu after it left\n", before, with, after);
  EXPECT_GT(with, before);
  EXPECT_LE(with, before + 2);
  EXPECT_EQ(after, before);
  (*m)->Close();
  std::lock_guard lock(mu);
  EXPECT_TRUE(refused.empty()) << refused.front();
}

}  // namespace
}  // namespace fernlight::app
