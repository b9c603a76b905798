#include "internal/screen/stream/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/capture/gdi_pictures.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

Monitor mon(int index, int left, int w, int h, bool primary = false) {
  return {.Index = index,
          .Name = "\\\\.\\DISPLAY" + std::to_string(index + 1),
          .Left = left,
          .Top = 0,
          .Width = w,
          .Height = h,
          .Rotation = 0,
          .Scale = 1,
          .Primary = primary};
}

struct loopRig {
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  base::Context root = base::Context::Background(clock);
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(root);
  FakeSource plainSource;
  FakeSource* source = &plainSource;
  PacingSink sink;
  Capturer cap;
  int closes = 0;
  std::vector<base::Duration> timeouts;  // of every Next call
  std::vector<base::Duration> nextAt;    // since the start
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 64 * 4, 7);

  loopRig() {
    sink.now = [this] { return now(); };
    std::vector<Monitor> two = {mon(0, 0, 64, 64), mon(1, 64, 64, 64, true)};
    plainSource.monitors = [two]() -> base::Result<std::vector<Monitor>> { return two; };
    plainSource.open = [this](int) { return dup("dxgi", picture()); };
    cap.Sink = &sink;
  }
  // The clock's stop callback holds the context, which holds the clock.
  ~loopRig() { clock->StopAt(base::MonoTime::max(), nullptr); }
  base::MonoTime now() { return clock->Monotonic(); }
  base::Duration since() { return now() - clock->Start(); }
  FakeDuplicator::script picture(base::Duration grab = {}) {
    return [this, grab](base::Duration) -> base::Result<std::optional<Frame>> {
      clock->Advance(grab);
      Frame f;
      f.Width = f.Height = 64;
      f.Stride = 256;
      f.BGRA = pixels;
      return f;
    };
  }
  base::Result<std::unique_ptr<Duplicator>> dup(std::string kind, FakeDuplicator::script s) {
    auto recorded = [this, s](base::Duration t) {
      timeouts.push_back(t);
      nextAt.push_back(since());
      return s(t);
    };
    return std::unique_ptr<Duplicator>(std::make_unique<FakeDuplicator>(kind, recorded, &closes));
  }
  base::Error run(base::Duration limit) {
    if (!cap.Source) cap.Source = source;
    clock->StopAt(clock->Start() + limit, [c = ctx.second] { c(); });
    return cap.Run(ctx.first);
  }
  // Runs until the clock reaches limit and the test's cancel ends the loop.
  void runFor(base::Duration limit) { EXPECT_TRUE(base::Is(run(limit), base::ErrCanceled)); }
};

TEST(Capturer, EmptyMonitorListIsReportedOnce) {
  loopRig r;
  r.plainSource.monitors = []() -> base::Result<std::vector<Monitor>> { return std::vector<Monitor>{}; };
  base::Error err = r.run(2200ms);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_THAT(r.sink.states(), ElementsAre("no_monitor (no monitor to capture)", "stopped"));
  EXPECT_EQ(r.plainSource.monitorCalls, 5);  // 0, 500, 1000, 1500, 2000 ms
  EXPECT_EQ(
      StatusJSON(r.sink.statuses[0]),
      R"({"state":"no_monitor","reason":"no monitor to capture","monitors":[],"active":0,"fps":0,"allScreens":true})");
  EXPECT_EQ(StatusJSON(r.sink.statuses[1]), R"({"state":"stopped","monitors":[],"active":0,"fps":0})");
}

TEST(Capturer, RepeatedFailuresAreReportedOnceAndRetriedAfterTheBackoff) {
  struct {
    std::string name;
    std::function<void(loopRig&)> setup;
    std::vector<std::string> want;
  } cases[] = {
      {"monitor enumeration fails",
       [](loopRig& r) {
         r.plainSource.monitors = []() -> base::Result<std::vector<Monitor>> {
           return base::Fail(base::NewError("EnumDisplayMonitors failed"));
         };
       },
       {"no_monitor (EnumDisplayMonitors failed)", "stopped"}},
      {"open fails",
       [](loopRig& r) {
         r.plainSource.open = [](int) -> base::Result<std::unique_ptr<Duplicator>> {
           return base::Fail(base::Wrap("DuplicateOutput", ErrAccessLost));
         };
       },
       {"reinitialising (DuplicateOutput: desktop duplication access lost)", "stopped"}},
      {"open fails on the secure desktop",
       [](loopRig& r) {
         r.plainSource.open = [](int) -> base::Result<std::unique_ptr<Duplicator>> {
           return base::Fail(base::Wrap("OpenInputDesktop", ErrSecureDesktop));
         };
       },
       {"paused_secure_desktop (secure desktop)", "stopped"}},
      {"secure desktop shown",
       [](loopRig& r) { r.plainSource.desktop = [] { return DesktopSecure; }; },
       {"paused_secure_desktop (secure desktop)", "stopped"}},
  };
  for (const auto& c : cases) {
    loopRig r;
    c.setup(r);
    r.runFor(1200ms);
    EXPECT_EQ(r.sink.states(), c.want) << c.name;
    EXPECT_EQ(r.plainSource.monitorCalls, 3) << c.name;  // 0, 500 and 1000 ms
  }
}

TEST(Capturer, SecureDesktopPausesUntilItGoes) {
  loopRig r;
  r.plainSource.desktop = [&r] { return r.since() < 1200ms ? DesktopSecure : DesktopNormal; };
  r.runFor(1600ms);
  EXPECT_THAT(r.sink.states(), ElementsAre("paused_secure_desktop (secure desktop)", "capturing", "stopped"));
  const Status& s = r.sink.statuses[1];
  EXPECT_EQ(s.FPS, 15);
  EXPECT_EQ(s.Source, "dxgi");
  EXPECT_EQ(s.Active, 1);  // the primary
  EXPECT_THAT(r.plainSource.opened, ElementsAre(1));
  EXPECT_EQ(r.closes, 1);
}

// Each step of opening the capture is timed on the capture's clock.
TEST(Capturer, TheStepsOfTheStartAreTimed) {
  loopRig r;
  r.plainSource.monitors = [&r]() -> base::Result<std::vector<Monitor>> {
    r.clock->Advance(30ms);
    return std::vector<Monitor>{mon(0, 0, 64, 64, true)};
  };
  r.plainSource.desktop = [&r] {
    r.clock->Advance(2ms);
    return DesktopNormal;
  };
  r.plainSource.open = [&r](int) {
    r.clock->Advance(7s);
    return r.dup("gdi", r.picture());
  };
  std::vector<std::pair<std::string, base::Duration>> steps;
  r.cap.StepTime = [&](std::string_view step, base::Duration took) { steps.emplace_back(step, took); };
  r.runFor(7100ms);
  using st = std::pair<std::string, base::Duration>;
  EXPECT_THAT(steps, ElementsAre(st{"monitors", 30ms}, st{"desktop", 2ms}, st{"open", 7s}));
}

TEST(Capturer, FrameLoopFailureReopensAfterTheBackoff) {
  loopRig r;
  int opens = 0;
  r.plainSource.open = [&](int) {
    if (++opens == 1) {
      return r.dup("gdi", [&r](base::Duration) -> base::Result<std::optional<Frame>> {
        if (r.since() < 200ms) return r.picture()(0s);
        return base::Fail(base::Wrap("BitBlt", ErrAccessLost));
      });
    }
    return r.dup("gdi", r.picture());
  };
  r.runFor(1s);
  EXPECT_THAT(r.sink.states(), ElementsAre("capturing", "reinitialising (BitBlt: desktop duplication access lost)",
                                           "capturing", "stopped"));
  // The reopened capture starts at TargetFPS again, after the back-off.
  EXPECT_EQ(r.sink.statuses[2].FPS, 15);
  EXPECT_EQ(r.closes, 2);
  ASSERT_GE(r.nextAt.size(), 5u);
  auto reopened = std::find_if(r.nextAt.begin(), r.nextAt.end(), [](auto t) { return t >= 700ms; });
  ASSERT_NE(reopened, r.nextAt.end());
  EXPECT_EQ(*reopened - *(reopened - 1), 500ms);
}

TEST(Capturer, MonitorChoices) {
  struct {
    std::string name;
    int choice;
    std::vector<int> opened;
    int active;
    std::pair<int, bool> wantAfter;
  } cases[] = {
      {"out of range falls back to the primary", 5, {1, 1}, 1, {1, true}},
      {"the active choice neither closes nor reopens", 1, {1}, 1, {1, true}},
      {"another monitor", 0, {1, 0}, 0, {0, true}},
      {"all screens", -1, {1, 0, 1}, -1, {-1, true}},
  };
  for (const auto& c : cases) {
    loopRig r;
    int n = 0;
    r.sink.onFrame = [&](const Frame&) {
      if (++n == 3) r.cap.SelectMonitor(c.choice);
    };
    r.runFor(1s);
    EXPECT_EQ(r.plainSource.opened, c.opened) << c.name;
    EXPECT_EQ(r.cap.wanted(), c.wantAfter) << c.name;
    EXPECT_EQ(r.closes, static_cast<int>(c.opened.size())) << c.name;
    const Status& last = r.sink.statuses[r.sink.statuses.size() - 2];
    EXPECT_EQ(last.State, "capturing") << c.name;
    EXPECT_EQ(last.Active, c.active) << c.name;
    EXPECT_EQ(r.sink.frames.back().monitor, c.active) << c.name;
    ASSERT_TRUE(last.View) << c.name;
    std::vector<Monitor> list = *r.plainSource.monitors();
    if (c.active == -1) {
      EXPECT_EQ(*last.View, Arrange(list, 0, 0, false)) << c.name;
    } else {
      EXPECT_FALSE(last.View->All) << c.name;
      EXPECT_EQ(last.View->Places, (std::vector<Place>{{.Monitor = c.active, .X = 0, .Y = 0, .W = 64, .H = 64}}))
          << c.name;
    }
  }
}

TEST(Capturer, LayoutChangeReopensAtOnce) {
  struct {
    std::string name;
    std::function<void(std::vector<Monitor>&)> change;
    base::Duration layoutEvery;
    bool noticed;
  } cases[] = {
      {"monitor added", [](auto& l) { l.push_back(mon(2, 128, 64, 64)); }, 0s, true},
      {"monitor removed", [](auto& l) { l.pop_back(); }, 0s, true},
      {"moved", [](auto& l) { l[0].Top = 10; }, 0s, true},
      {"rotated", [](auto& l) { l[0].Rotation = 90; }, 0s, true},
      {"rescaled", [](auto& l) { l[1].Scale = 1.5; }, 0s, true},
      {"renamed", [](auto& l) { l[1].Name = "other"; }, 0s, true},
      {"check switched off", [](auto& l) { l[0].Top = 10; }, -1s, false},
  };
  for (const auto& c : cases) {
    loopRig r;
    r.cap.LayoutEvery = c.layoutEvery;
    std::vector<Monitor> before = {mon(0, 0, 64, 64), mon(1, 64, 64, 64, true)}, after = before;
    c.change(after);
    r.plainSource.monitors = [&]() -> base::Result<std::vector<Monitor>> {
      return r.since() < 1500ms ? before : after;
    };
    r.runFor(2600ms);
    if (!c.noticed) {
      EXPECT_THAT(r.sink.states(), ElementsAre("capturing", "stopped")) << c.name;
      continue;
    }
    EXPECT_THAT(r.sink.states(),
                ElementsAre("capturing", "reinitialising (the monitor layout changed)", "capturing", "stopped"))
        << c.name;
    EXPECT_EQ(r.sink.statuses[2].Monitors, after) << c.name;
    EXPECT_EQ(r.sink.statuses[1].Monitors, before) << c.name;
  }
}

TEST(Capturer, PaceFromTheSink) {
  struct {
    std::string name;
    int pace;
    base::Duration interval;
  } cases[] = {
      {"zero means the target", 0, base::Duration(1s) / 60},
      {"negative means the target", -3, base::Duration(1s) / 60},
      {"above the target means the target", 100, base::Duration(1s) / 60},
      {"within range", 20, 50ms},
  };
  for (const auto& c : cases) {
    loopRig r;
    r.cap.TargetFPS = 60;
    r.sink.pace = {.FPS = c.pace};
    r.runFor(500ms);
    ASSERT_GE(r.nextAt.size(), 4u) << c.name;
    EXPECT_EQ(r.nextAt[3] - r.nextAt[2], c.interval) << c.name;
  }
}

TEST(Capturer, SlowSinkStretchesTheInterval) {
  struct {
    std::string name;
    base::Duration sinkTakes;
    base::Duration spacing;  // between the starts of two Next calls
  } cases[] = {
      {"100 ms per picture gives 120 ms", 100ms, 120ms},
      {"600 ms per picture is capped at the MinFPS interval, asked at once", 600ms, 600ms},
  };
  for (const auto& c : cases) {
    loopRig r;
    r.cap.TargetFPS = 60;
    r.sink.pace = {.FPS = 60};
    r.sink.onFrame = [&](const Frame&) { r.clock->Advance(c.sinkTakes); };
    r.runFor(3s);
    ASSERT_GE(r.nextAt.size(), 4u) << c.name;
    EXPECT_EQ(r.nextAt[3] - r.nextAt[2], c.spacing) << c.name;
  }
}

TEST(Capturer, LongerTimeoutOnlyForDXGIAfterThreeEmptyPasses) {
  struct {
    std::string kind;
    bool longer;
  } cases[] = {{"dxgi", true}, {"gdi", false}, {"dxgi+gdi", false}};
  for (const auto& c : cases) {
    loopRig r;
    r.cap.TargetFPS = 60;
    r.plainSource.open = [&](int) {
      return r.dup(c.kind, [&r](base::Duration t) -> base::Result<std::optional<Frame>> {
        r.clock->Advance(t);
        return base::Fail(ErrTimeout);
      });
    };
    r.runFor(1s);
    ASSERT_GE(r.timeouts.size(), 5u) << c.kind;
    const base::Duration interval = base::Duration(1s) / 60;
    EXPECT_THAT(std::vector(r.timeouts.begin(), r.timeouts.begin() + 3), ::testing::Each(interval)) << c.kind;
    EXPECT_EQ(r.timeouts[3], c.longer ? base::Duration(100ms) : interval) << c.kind;
    EXPECT_EQ(r.sink.idles.size(), r.timeouts.size()) << c.kind;
  }
}

TEST(Capturer, PointerOnlyFramesAreNotIdlePasses) {
  loopRig r;
  int stats = 0;
  CaptureStats got;
  r.cap.Stats = [&](const CaptureStats& s) {
    ++stats;
    got = s;
  };
  r.cap.StatsEvery = 500ms;
  r.plainSource.open = [&](int) {
    return r.dup("gdi", [&r](base::Duration t) -> base::Result<std::optional<Frame>> {
      r.clock->Advance(t);
      Frame f;
      f.Pointer = {.Monitor = 0, .X = 3, .Y = 4, .Visible = true, .Known = true};
      return f;
    });
  };
  r.runFor(3s);
  EXPECT_GT(r.sink.frames.size(), 10u);
  EXPECT_TRUE(r.sink.idles.empty());
  EXPECT_TRUE(r.sink.cpu.empty());
  EXPECT_EQ(stats, 0);
  EXPECT_EQ(r.sink.paceCalls, 1);
  // The loop fills in the active choice for the pointer too.
  EXPECT_EQ(r.sink.frames.back().pointer.Monitor, 1);
  EXPECT_FALSE(r.sink.frames.back().pixels);
}

TEST(Capturer, GovernorCapsAndLiftsTheRate) {
  loopRig r;
  r.cap.TargetFPS = 60;
  r.cap.MinFPS = 2;
  r.sink.pace = {.FPS = 60, .CPUBudget = 0.5};
  // The process uses one whole processor for 3 s, then 0.3 of one.
  base::Duration cpu{};
  base::MonoTime lastRead = r.now();
  r.cap.CPUTime = [&] {
    const base::MonoTime at = r.now();
    const double use = r.since() <= 3s ? 1.0 : 0.3;
    cpu += std::chrono::duration_cast<base::Duration>((at - lastRead) * use);
    lastRead = at;
    return cpu;
  };
  std::vector<int> caps;
  r.cap.Stats = [&](const CaptureStats& s) {
    if (caps.empty() || caps.back() != s.CapFPS) caps.push_back(s.CapFPS);
  };
  r.cap.StatsEvery = 1s;
  r.runFor(12s);
  EXPECT_THAT(caps, ElementsAre(0, 30, 37, 46, 57, 0));
  EXPECT_FALSE(r.sink.cpu.empty());
  EXPECT_NEAR(r.sink.cpu.front(), 1.0, 0.01);
}

TEST(Capturer, BudgetOfZeroLiftsTheCap) {
  loopRig r;
  r.cap.TargetFPS = 60;
  r.sink.pace = {.FPS = 60, .CPUBudget = 0.5};
  r.sink.onFrame = [&](const Frame&) {
    r.clock->Advance(15ms);  // busy 90 % of the time without CPUTime
    if (r.since() > 4s) r.sink.pace.CPUBudget = 0;
  };
  std::vector<int> caps;
  r.cap.Stats = [&](const CaptureStats& s) {
    if (caps.empty() || caps.back() != s.CapFPS) caps.push_back(s.CapFPS);
  };
  r.cap.StatsEvery = 1s;
  r.runFor(8s);
  ASSERT_GE(caps.size(), 3u);
  EXPECT_EQ(caps.front(), 0);
  EXPECT_GT(caps[1], 0);
  EXPECT_EQ(caps.back(), 0);
}

TEST(Capturer, MeasuredRateIsReported) {
  loopRig r;
  r.cap.TargetFPS = 60;
  r.sink.pace = {.FPS = 10};
  r.runFor(1500ms);
  ASSERT_THAT(r.sink.states(), ElementsAre("capturing", "capturing", "stopped"));
  EXPECT_EQ(r.sink.statuses[0].FPS, 60);
  // Pictures at 0 and 1/60 s (the first interval), then every 100 ms: the
  // twelfth, 1016.67 ms in, closes the first second of measurement.
  EXPECT_NEAR(r.sink.statuses[1].FPS, 12 / (1 + 1.0 / 60), 1e-6);
  EXPECT_EQ(r.sink.statuses[1].Source, "dxgi");
}

TEST(Capturer, PointerTracker) {
  loopRig r;
  LocatingSource src;
  src.monitors = r.plainSource.monitors;
  src.open = [&](int) {
    return r.dup("gdi", [&r](base::Duration t) -> base::Result<std::optional<Frame>> {
      r.clock->Advance(t);
      return base::Fail(ErrTimeout);
    });
  };
  // The pointer moves from the first monitor to the second after 1 s.
  src.position = [&] {
    return r.since() < 1s ? PointerPosition{10, 20, true, true} : PointerPosition{70, 5, true, true};
  };
  r.cap.Source = &src;
  r.runFor(2s);
  // One pointer-only frame per move, relative to the monitor that holds it.
  ASSERT_EQ(r.sink.frames.size(), 2u);
  EXPECT_EQ(r.sink.frames[0].pointer, (Pointer{.Monitor = 0, .X = 10, .Y = 20, .Visible = true, .Known = true}));
  EXPECT_EQ(r.sink.frames[1].pointer, (Pointer{.Monitor = 1, .X = 6, .Y = 5, .Visible = true, .Known = true}));
  EXPECT_FALSE(r.sink.frames[0].pixels);
  // Asked at most once per 100 ms.
  EXPECT_LE(src.positionCalls, 21);
  EXPECT_GE(src.positionCalls, 15);
  EXPECT_TRUE(r.sink.statuses[0].FollowPointer);
}

TEST(Capturer, StatusJSON) {
  Status s;
  s.State = "capturing";
  s.Monitors = {mon(0, -1280, 1280, 1024, false), mon(1, 0, 1920, 1080, true)};
  s.Monitors[0].Scale = 1.25;
  s.Active = 1;
  s.FPS = 14.5;
  s.Source = "dxgi";
  s.View = View{.All = false,
                .Width = 1920,
                .Height = 1080,
                .Scale = 1,
                .Limited = false,
                .Places = {{.Monitor = 1, .X = 0, .Y = 0, .W = 1920, .H = 1080}}};
  s.AllScreens = true;
  EXPECT_EQ(
      StatusJSON(s),
      R"({"state":"capturing","monitors":[)"
      R"({"index":0,"name":"\\\\.\\DISPLAY1","left":-1280,"top":0,"width":1280,"height":1024,"rotation":0,"scale":1.25,"primary":false},)"
      R"({"index":1,"name":"\\\\.\\DISPLAY2","left":0,"top":0,"width":1920,"height":1080,"rotation":0,"scale":1,"primary":true}],)"
      R"("active":1,"fps":14.5,"source":"dxgi","view":{"all":false,"width":1920,"height":1080,"scale":1,"limited":false,)"
      R"("places":[{"monitor":1,"x":0,"y":0,"w":1920,"h":1080}]},"allScreens":true})");
  s.Desktop = "Winlogon";
  s.FollowPointer = true;
  s.Reason = "why";
  std::string text = StatusJSON(s);
  EXPECT_NE(text.find(R"("state":"capturing","reason":"why","monitors")"), std::string::npos);
  EXPECT_NE(text.find(R"("source":"dxgi","desktop":"Winlogon","view")"), std::string::npos);
  EXPECT_NE(text.find(R"("allScreens":true,"followPointer":true})"), std::string::npos);
}

TEST(Capturer, StoppedAlsoWhenCancelledDuringTheBackoff) {
  loopRig r;
  r.plainSource.monitors = []() -> base::Result<std::vector<Monitor>> { return std::vector<Monitor>{}; };
  base::Error err = r.run(250ms);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(r.sink.statuses.back().State, "stopped");
  EXPECT_EQ(r.since(), 250ms);
}

TEST(Capturer, SelectMonitorBeforeRunIsKept) {
  Capturer c;
  c.SelectMonitor(0);  // no queue yet: nothing to wake
  EXPECT_EQ(c.wanted(), (std::pair<int, bool>{0, true}));
}

}  // namespace
}  // namespace fernlight::screen

namespace fernlight::screen {
namespace {

// A viewer that joins a still screen captured with GDI waits for the loop's idle
// pass to serve its key frame, so a still GDI screen must come to idle passes.
TEST(Capturer, StillGDIScreenComesToIdlePasses) {
  struct {
    const char* name;
    bool pointerMoves;
  } cases[] = {{"still pointer", false}, {"moving pointer", true}};
  for (const auto& c : cases) {
    loopRig r;
    gdiPictures pics;
    pics.Reset(8, 8);
    const std::vector<std::uint8_t> still(8 * 8 * 4, 9);  // the same screen every time
    int passes = 0;
    r.plainSource.open = [&](int) {
      return r.dup("gdi", [&](base::Duration t) {
        ++passes;
        Pointer p{.Monitor = 0, .X = c.pointerMoves ? passes : 3, .Y = 4, .Visible = true, .Known = true};
        return pics.Hand(still, p, t, [&](base::Duration d) { r.clock->Advance(d); });
      });
    };
    r.runFor(2s);
    ASSERT_FALSE(r.sink.frames.empty()) << c.name;
    EXPECT_TRUE(r.sink.frames.front().pixels) << c.name;
    if (c.pointerMoves) {
      // Each pass brings pointer news: no pass is idle, as with DXGI.
      EXPECT_TRUE(r.sink.idles.empty()) << c.name;
      EXPECT_GT(r.sink.frames.size(), 10u) << c.name;
    } else {
      EXPECT_GT(r.sink.idles.size(), 10u) << c.name;
      EXPECT_EQ(r.sink.frames.size(), 1u) << c.name;
    }
  }
}

// After a switch between monitors of the same size, dirty rectangles of the new
// monitor's first picture would leave the old monitor's picture around them.
TEST(Capturer, FirstPictureOfEachDuplicatorIsWhole) {
  loopRig r;
  r.plainSource.open = [&](int) {
    return r.dup("dxgi", [&](base::Duration) -> base::Result<std::optional<Frame>> {
      Frame f;
      f.Width = f.Height = 64;
      f.Stride = 256;
      f.BGRA = r.pixels;
      f.Dirty = {Rect{.X0 = 1, .Y0 = 1, .X1 = 2, .Y1 = 2}};
      return f;
    });
  };
  int n = 0;
  r.sink.onFrame = [&](const Frame&) {
    if (++n == 3) r.cap.SelectMonitor(0);
  };
  r.runFor(1s);
  ASSERT_EQ(r.plainSource.opened, (std::vector<int>{1, 0}));
  std::vector<bool> full;
  for (const auto& f : r.sink.frames) full.push_back(f.full);
  ASSERT_GT(full.size(), 5u);
  EXPECT_TRUE(full[0]);
  EXPECT_FALSE(full[1]);
  EXPECT_FALSE(full[2]);
  EXPECT_TRUE(full[3]);  // the first of monitor 0
  EXPECT_FALSE(full[4]);
}

// A still screen gives its duplicator's first picture and then nothing: a sink
// that asks for a reopen gets the screen whole again from a new duplicator, once
// for each request.
TEST(Capturer, ReopenBringsAStillScreenWholeAgain) {
  loopRig r;
  r.plainSource.open = [&](int) {
    auto given = std::make_shared<bool>(false);
    return r.dup("gdi", [&r, given](base::Duration t) -> base::Result<std::optional<Frame>> {
      if (std::exchange(*given, true)) {
        r.clock->Advance(t);
        return std::optional<Frame>();
      }
      Frame f;
      f.Width = f.Height = 64;
      f.Stride = 256;
      f.BGRA = r.pixels;
      return std::optional<Frame>(f);
    });
  };
  int idles = 0;
  r.sink.onIdle = [&](base::Duration) {
    if (++idles == 3) r.cap.Reopen();
  };
  r.runFor(2s);
  EXPECT_EQ(r.plainSource.opened, (std::vector<int>{1, 1}));
  ASSERT_EQ(r.sink.frames.size(), 2u);
  EXPECT_TRUE(r.sink.frames[0].full);
  EXPECT_TRUE(r.sink.frames[1].full);
  EXPECT_GT(r.sink.frames[1].at, r.sink.frames[0].at);
  EXPECT_EQ(r.closes, 2);  // the reopened one, and the last at the end
}

// A reopen asked for before the capture opened is answered by that opening.
TEST(Capturer, ReopenBeforeTheFirstOpeningIsAnsweredByIt) {
  loopRig r;
  r.cap.Reopen();
  int n = 0;
  r.sink.onFrame = [&](const Frame&) { ++n; };
  r.runFor(500ms);
  EXPECT_EQ(r.plainSource.opened, (std::vector<int>{1}));
  EXPECT_GT(n, 3);
}

}  // namespace
}  // namespace fernlight::screen
