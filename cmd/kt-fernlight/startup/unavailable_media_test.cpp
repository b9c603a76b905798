// The stand-in media of a build that shares no screen: a viewer's offer gets a
// goodbye, and nothing reaches the driver once Close has returned.
#include "cmd/kt-fernlight/startup/unavailable_media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOffer = R"({"v":1,"kind":"offer","sdp":"v=0"})";

TEST(UnavailableMedia, OffersGetAGoodbyeUntilClosed) {
  auto logs = std::make_shared<base::MemoryLogWriter>();
  std::vector<std::string> sent;
  auto made = unavailableMedia(base::Logger::Text(logs))([&](std::string_view p) { sent.emplace_back(p); }, {});
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Media> m = *made;
  for (std::string_view other : {R"({"v":1,"kind":"candidate"})", R"({"v":1,"kind":"bye"})", "not json", "[]"}) {
    m->Signal("operator:t", other);
  }
  EXPECT_TRUE(sent.empty());
  m->Signal("operator:t", kOffer);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"v":1,"kind":"bye"})"});
  ASSERT_EQ(logs->Records().size(), 1u);
  EXPECT_NE(logs->Records()[0].find(
                R"(level=WARN msg="viewer offer not answered: this build shares no screen" viewer=operator:t)"),
            std::string::npos)
      << logs->Records()[0];
  m->Close();
  m->Close();
  m->Signal("operator:t", kOffer);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(UnavailableMedia, CloseWaitsForAGoodbyeUnderWay) {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::atomic<bool> closeReturned{false}, lateSend{false};
  auto made = unavailableMedia(base::Logger())(
      [&](std::string_view) {
        std::unique_lock lock(mu);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        if (closeReturned) lateSend = true;  // still in the driver after Close returned
      },
      {});
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Media> m = *made;
  std::thread viewer([&] { m->Signal("operator:t", kOffer); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return entered; });
  }
  std::thread closer([&] {
    m->Close();
    std::lock_guard lock(mu);
    closeReturned = true;
    changed.notify_all();
  });
  {
    // A Close that does not wait returns within this bound; one that keeps the
    // promise never does while the goodbye is held, so the bound decides nothing.
    std::unique_lock lock(mu);
    changed.wait_for(lock, 200ms, [&] { return closeReturned.load(); });
    release = true;
    changed.notify_all();
  }
  viewer.join();
  closer.join();
  EXPECT_FALSE(lateSend) << "the send function ran on after Close returned";
  EXPECT_TRUE(closeReturned);
}

}  // namespace
}  // namespace fernlight::app
