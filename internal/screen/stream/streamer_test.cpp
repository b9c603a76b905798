#include "internal/screen/stream/streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/screen/fake_encoder.h"
#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/pixels/scale.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const base::MonoTime t0{std::chrono::hours(100)};

// A BGRA picture that owns its pixels.
struct picture {
  int w, h;
  std::vector<std::uint8_t> px;
  picture(int w_, int h_, std::uint8_t seed = 0) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_ * 4) {
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 4093);
  }
  Frame frame(std::vector<Rect> dirty = {}) const {
    Frame f;
    f.Width = w;
    f.Height = h;
    f.Stride = w * 4;
    f.BGRA = px;
    f.Dirty = std::move(dirty);
    return f;
  }
};

struct rig {
  base::MonoTime now = t0;
  std::shared_ptr<fakeEncoderLog> log = std::make_shared<fakeEncoderLog>();
  std::function<base::Result<std::unique_ptr<Encoder>>(const EncoderRequest&)> make;
  Streamer s;

  explicit rig(std::string preset = "", int maxFPS = 30) {
    s = NewStreamer({.NewEncoder =
                         [this](const EncoderRequest& r) {
                           log->requests.push_back(r);
                           return make(r);
                         },
                     .Now = [this] { return now; },
                     .MaxFPS = maxFPS,
                     .HardwareMaxFPS = 60,
                     .CPUBudgetSoftware = 0.5,
                     .CPUBudgetHardware = 0.3,
                     .Preset = std::move(preset)});
  }
  void software(fakeScript script = {}) {
    make = [this, script](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
      return std::make_unique<FakeH264>(log, script, "SW H.264", false);
    };
  }
  // A hardware encoder until hardware is refused, then a software one.
  void hardwareFirst(std::string hwName, fakeScript hw, fakeScript sw = {}) {
    make = [this, hwName, hw, sw](const EncoderRequest& r) -> base::Result<std::unique_ptr<Encoder>> {
      if (!r.NoHardware) return std::make_unique<FakeH264>(log, hw, hwName, true);
      return std::make_unique<FakeH264>(log, sw, "SW H.264", false);
    };
  }
  void jpeg(fakeScript script = {}) {
    make = [this, script](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
      return std::make_unique<FakeJPEG>(log, script);
    };
  }
};

TEST(Streamer, FirstPictureMakesAnEncoderAndAKeyPicture) {
  rig r;
  r.software();
  picture p(1920, 1080);
  auto [out, err] = r.s.Encode(p.frame(), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(out.Created);
  EXPECT_TRUE(out.Key);
  EXPECT_FALSE(out.Refresh);
  EXPECT_EQ(out.Codec, "h264");
  EXPECT_EQ(out.Width, 1920);
  EXPECT_EQ(out.Height, 1080);
  EXPECT_EQ(out.Data.size(), 1000u);
  ASSERT_EQ(r.log->requests.size(), 1u);
  EXPECT_EQ(
      r.log->requests[0],
      (EncoderRequest{
          .Width = 1920, .Height = 1080, .FPS = 30, .Bitrate = 4'354'560, .Preset = "balanced", .NoHardware = false}));
  EXPECT_THAT(r.log->take(), ElementsAre("open SW H.264", "tune balanced", "bitrate 4354560", "encode 1920x1080 key"));
  EXPECT_EQ(r.log->lastPixels, p.px);  // not scaled
  EXPECT_EQ(r.s.Pace(), (Pacing{.FPS = 30, .CPUBudget = 0.5}));

  // The next picture of the same size reuses the encoder and the rate.
  r.now += 33ms;
  auto [next, err2] = r.s.Encode(p.frame(), false);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(next.Created);
  EXPECT_THAT(r.log->take(), ElementsAre("encode 1920x1080 delta"));
}

TEST(Streamer, HardwareEncoderDecidesAgainWithItsFrameRateCap) {
  rig r;
  r.hardwareFirst("GPU encoder (first picture)", {});
  picture p(1920, 1080);
  auto [out, err] = r.s.Encode(p.frame(), false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(out.Key);
  // Level 0 at 60 pictures needs 8,709,120, too much: level 1 at 30.
  EXPECT_EQ(r.s.Pace(), (Pacing{.FPS = 30, .CPUBudget = 0.3}));
  StreamReport rep = r.s.Report();
  EXPECT_EQ(rep.MaxFPS, 30);
  EXPECT_EQ(rep.Scale, 1);
  EXPECT_TRUE(rep.Hardware);
  EXPECT_EQ(rep.Encoder, "GPU encoder (first picture)");
}

TEST(Streamer, LowerScaleMakesANewEncoderAndScalesEveryRowFirst) {
  rig r;
  r.software({.outputBytes = 10});
  picture p(1920, 1080);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  // Half the rate is lost: 2,177,280 fits level 3 (0.75, 20) only.
  r.s.Feedback("operator:a", {.At = r.now, .Loss = 1.0});
  r.log->take();
  r.now += 100ms;
  picture p2(1920, 1080, 9);
  auto [out, err] = r.s.Encode(p2.frame({{0, 0, 4, 4}}), false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(out.Created);
  EXPECT_TRUE(out.Key);
  EXPECT_EQ(out.Width, 1440);
  EXPECT_EQ(out.Height, 810);
  EXPECT_EQ(r.log->requests.back().Width, 1440);
  EXPECT_EQ(r.log->requests.back().Height, 810);
  // The first scaled picture covers every row although only a corner was dirty.
  std::vector<std::uint8_t> want(1440 * 810 * 4);
  resampler full = newResampler(1920, 1080, 1440, 810);
  full.scale(want, p2.px, 1920 * 4, 0, 1080);
  EXPECT_EQ(r.log->lastPixels, want);

  // Later pictures are scaled again only where they changed.
  picture p3 = p2;
  for (int y = 500; y < 520; ++y) {
    for (int x = 0; x < 1920 * 4; ++x) p3.px[static_cast<std::size_t>(y) * 1920 * 4 + x] ^= 0x5a;
  }
  r.now += 100ms;
  auto [out3, err3] = r.s.Encode(p3.frame({{0, 500, 1920, 520}}), false);
  ASSERT_FALSE(err3);
  EXPECT_FALSE(out3.Created);
  std::vector<std::uint8_t> want3(1440 * 810 * 4);
  resampler full3 = newResampler(1920, 1080, 1440, 810);
  full3.scale(want3, p3.px, 1920 * 4, 0, 1080);
  EXPECT_EQ(r.log->lastPixels, want3);
}

TEST(Streamer, JPEGKeepsFullSizeAndTheConfiguredRate) {
  rig r("quality");
  r.jpeg();
  picture p(1920, 1080);
  auto [out, err] = r.s.Encode(p.frame(), false);
  ASSERT_FALSE(err);
  EXPECT_EQ(out.Codec, "jpeg");
  EXPECT_THAT(r.log->take(), ElementsAre("open jpeg", "quality 80", "encode 1920x1080 key"));
  // A starved viewer changes nothing about the picture size.
  r.s.Feedback("operator:a", {.At = r.now, .Loss = 1.0});
  r.s.Feedback("operator:a", {.At = r.now + 1s, .Loss = 1.0});
  r.now += 1s;
  auto [out2, err2] = r.s.Encode(p.frame(), false);
  ASSERT_FALSE(err2);
  EXPECT_EQ(out2.Width, 1920);
  EXPECT_FALSE(out2.Created);
  EXPECT_THAT(r.log->take(), ElementsAre("encode 1920x1080 delta"));
  EXPECT_EQ(r.s.Pace(), (Pacing{.FPS = 30, .CPUBudget = 0.5}));
  StreamReport rep = r.s.Report();
  EXPECT_EQ(rep.Scale, 1);
  EXPECT_EQ(rep.MaxFPS, 30);
  EXPECT_EQ(rep.Bitrate, 0);
  EXPECT_EQ(rep.Encoder, "jpeg");
  EXPECT_FALSE(rep.Hardware);
}

// A JPEG viewer whose channel is full (its drain gives an estimate) holds the
// shared stream to the level whose pictures, at the size they come out, fit
// its rate; a viewer with room does not. Once its link has room again the
// rate comes back and the ladder climbs with its hysteresis.
TEST(Streamer, AFullJPEGLinkLowersTheLevelUntilItHasRoomAgain) {
  rig r;
  r.jpeg({.outputBytes = 250'000});  // about 0.96 bits a pixel at 1920 x 1080
  picture p(1920, 1080);
  auto run = [&](base::Duration d, std::int64_t estimate, Encoded* last) {
    for (base::Duration t{0}; t < d; t += 100ms) {
      r.now += 100ms;
      auto [out, err] = r.s.Encode(p.frame(), false);
      ASSERT_FALSE(err) << err.Text();
      if (last) *last = std::move(out);
      if (t % 1s == 900ms) {
        r.s.Feedback("operator:fast", {.At = r.now});
        r.s.Feedback("operator:slow", {.At = r.now, .Estimate = estimate});
      }
    }
  };
  Encoded out;
  run(2s, 0, &out);
  EXPECT_EQ(out.Width, 1920) << "no link is full";
  EXPECT_EQ(r.s.Pace().FPS, 30);

  // 3 Mbit/s: at half size and 5 pictures a second 0.96 bits a pixel need
  // 2.5 Mbit/s, the only level that fits.
  run(2s, 3'000'000, &out);
  EXPECT_EQ(out.Width, 960);
  EXPECT_EQ(out.Height, 540);
  EXPECT_EQ(r.s.Pace().FPS, 5);
  StreamReport rep = r.s.Report();
  EXPECT_EQ(rep.Scale, 0.5);
  EXPECT_EQ(rep.MaxFPS, 5);
  EXPECT_EQ(rep.Bitrate, 3'000'000);

  // Room again: not at once, and back to the whole size and rate in time.
  run(2s, 0, &out);
  EXPECT_EQ(out.Width, 960) << "the ladder does not jump back";
  run(20s, 0, &out);
  EXPECT_EQ(out.Width, 1920);
  EXPECT_EQ(r.s.Pace().FPS, 30);
  EXPECT_EQ(r.s.Report().Bitrate, 0);

  // The full viewer leaving lifts its hold at once (up after the ladder's wait).
  run(2s, 3'000'000, &out);
  EXPECT_EQ(out.Width, 960);
  r.s.Forget("operator:slow");
  run(4s, 0, &out);
  EXPECT_EQ(out.Width, 1920);
}

// A JPEG viewer whose full link carried nothing holds the stream at the last
// level as a slow one does, but the report gives its rate as none (0), not as
// the estimate that stands for it; a measured drain below the last level's
// need is reported as it is.
TEST(Streamer, AJPEGLinkThatCarriedNothingHoldsTheLastLevelWithNoRateReported) {
  struct tc {
    std::int64_t estimate, reported;
  };
  for (const tc c : {tc{kNothingCarried, 0}, tc{1'000'000, 1'000'000}}) {
    SCOPED_TRACE(c.estimate);
    rig r;
    r.jpeg({.outputBytes = 250'000});
    picture p(1920, 1080);
    Encoded out;
    for (base::Duration t{0}; t < 4s; t += 100ms) {
      r.now += 100ms;
      auto [o, err] = r.s.Encode(p.frame(), false);
      ASSERT_FALSE(err) << err.Text();
      out = std::move(o);
      if (t % 1s == 900ms) {
        r.s.Feedback("operator:fast", {.At = r.now});
        r.s.Feedback("operator:full", {.At = r.now, .Estimate = c.estimate});
      }
    }
    EXPECT_EQ(out.Width, 960);
    EXPECT_EQ(r.s.Pace().FPS, 5);
    EXPECT_EQ(r.s.Report().Bitrate, c.reported);
  }
}

TEST(Streamer, BitrateFollowsTheDecisionPerRealPicture) {
  struct {
    std::string name;
    Decision dec;
    int encFPS;
    std::int64_t encRate, maxBitrate;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"first rate", {.FPS = 20, .Bitrate = 4'000'000}, 30, 0, 16'000'000, 6'000'000},
      {"below 5% is not passed", {.FPS = 20, .Bitrate = 4'100'000}, 30, 6'000'000, 16'000'000, std::nullopt},
      {"exactly 5% is passed", {.FPS = 20, .Bitrate = 4'200'000}, 30, 6'000'000, 16'000'000, 6'300'000},
      {"5% down is passed", {.FPS = 20, .Bitrate = 3'800'000}, 30, 6'000'000, 16'000'000, 5'700'000},
      {"at most twice the maximum", {.FPS = 5, .Bitrate = 16'000'000}, 30, 0, 16'000'000, 32'000'000},
      {"no decision rate", {.FPS = 20, .Bitrate = 0}, 30, 0, 16'000'000, std::nullopt},
      {"no decision frame rate", {.FPS = 0, .Bitrate = 4'000'000}, 30, 0, 16'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamBitrate(c.dec, c.encFPS, c.encRate, c.maxBitrate), c.want) << c.name;
  }
}

TEST(Streamer, BitrateThroughEncode) {
  // 2560 x 1000 under "balanced": level 0 needs 5,376,000, level 2 (20
  // pictures) 3,584,000. An estimate of 4,705,883, of which the encoder's
  // pictures may take 85 % (4,000,000), moves to level 2, and the encoder made
  // for 30 gets 6,000,000.
  rig r;
  r.software({.outputBytes = 700'000});
  picture p(2560, 1000);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  r.s.Feedback("operator:a", {.At = r.now, .Estimate = 4'705'883, .Loss = 0});
  r.log->take();
  r.now += 50ms;
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  EXPECT_THAT(r.log->take(), ElementsAre("bitrate 6000000", "encode 2560x1000 delta"));
  EXPECT_EQ(r.s.Pace().FPS, 20);

  // A refused rate is asked for again at the next picture.
  rig refused;
  refused.software({.refuseBitrate = true});
  ASSERT_FALSE(refused.s.Encode(p.frame(), false).second);
  refused.log->take();
  ASSERT_FALSE(refused.s.Encode(p.frame(), false).second);
  EXPECT_THAT(refused.log->take(), ElementsAre("bitrate 5376000", "encode 2560x1000 delta"));
}

TEST(Streamer, HardwareFailureSwitchesToSoftwareForGood) {
  const std::string hw = "GPU encoder (fails on its second picture)";
  rig r;
  r.hardwareFirst(hw, {.fail = [](int n) { return n == 2; }});
  picture p(1920, 1080);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  r.log->take();
  r.now += 16ms;
  auto [out, err] = r.s.Encode(p.frame(), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(out.Created);
  EXPECT_TRUE(out.Key);
  EXPECT_FALSE(out.Data.empty());
  EXPECT_THAT(r.log->take(), ElementsAre("encode 1920x1080 delta", "close " + hw, "open SW H.264", "tune balanced",
                                         "bitrate 4354560", "encode 1920x1080 key"));
  EXPECT_TRUE(hardwareSetAsideNow(hw));
  EXPECT_TRUE(r.log->requests.back().NoHardware);
  StreamReport rep = r.s.Report();
  EXPECT_EQ(rep.Encoder, "SW H.264");
  EXPECT_FALSE(rep.Hardware);
  // Every later request refuses hardware, also after a size change.
  picture small(1280, 720);
  ASSERT_FALSE(r.s.Encode(small.frame(), false).second);
  EXPECT_TRUE(r.log->requests.back().NoHardware);
}

// A failing hardware encoder is set aside by the device it runs on, so another
// device whose encoder has the same friendly name stays usable.
TEST(Streamer, HardwareFailureSetsTheDeviceAside) {
  const std::string hw = "GPU encoder (two adapters)";
  rig r;
  r.hardwareFirst(hw, {.fail = [](int n) { return n == 2; }, .device = "{clsid} adapter-1 (streamer test)"});
  picture p(1920, 1080);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  EXPECT_TRUE(hardwareSetAsideNow("{clsid} adapter-1 (streamer test)"));
  EXPECT_FALSE(hardwareSetAsideNow(hw));
}

// Making an encoder (a hardware one may test itself for seconds) and its first
// key picture happen while the other viewers' link reports, report and codec
// questions and preset changes go on; each phase blocks until released.
TEST(Streamer, EncoderWorkDoesNotHoldUpTheViewers) {
  enum phase { making, firstPicture, stillKey };
  for (phase ph : {making, firstPicture, stillKey}) {
    SCOPED_TRACE(ph == making ? "making" : ph == firstPicture ? "first picture" : "still key");
    rig r;
    base::Latch entered, release;
    auto block = [&] {
      entered.Set();
      release.Wait();
    };
    fakeScript script;
    if (ph == firstPicture) script.fail = [&](int n) { return n == 1 ? (block(), false) : false; };
    if (ph == stillKey) script.onLast = block;
    r.make = [&, script](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
      if (ph == making) block();
      return std::make_unique<FakeH264>(r.log, script, "GPU encoder (slow)", true);
    };
    picture p(1280, 720);
    if (ph == stillKey) {
      ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    }
    base::Thread capture("capture", [&] {
      if (ph == stillKey) {
        r.s.Keyframe();
      } else {
        r.s.Encode(p.frame(), false);
      }
    });
    entered.Wait();
    base::Latch done;
    base::Thread viewer("viewer", [&] {
      r.s.Feedback("operator:other", {.At = r.now, .Estimate = 3'000'000, .Loss = 0});
      r.s.Report();
      r.s.Codec();
      r.s.Pace();
      r.s.NoteCPU(0.2);
      r.s.SetPreset("speed");
      r.s.Forget("operator:gone");
      done.Set();
    });
    base::Timer limit(base::RealClock(), 5s);
    const bool freed = base::Select({base::LatchCase(done), base::TimerCase(limit)}) == 0;
    release.Set();
    capture.Join();
    viewer.Join();
    EXPECT_TRUE(freed) << "the viewer's calls waited for the encoder";
    // The preset chosen meanwhile reached the encoder.
    EXPECT_THAT(r.log->events, ::testing::Contains("tune speed"));
    EXPECT_EQ(r.s.Report().Preset, "speed");
  }
}

TEST(Streamer, SilentHardwareIsDroppedAfterEightEmptyOutputs) {
  struct {
    std::string name;
    std::function<bool(int)> silent;
    int pictures;
    bool dropped;
  } cases[] = {
      {"seven silent outputs are tolerated", [](int n) { return n >= 2 && n <= 8; }, 8, false},
      {"eight silent outputs drop it", [](int n) { return n >= 2 && n <= 9; }, 9, true},
      {"data in between resets the count", [](int n) { return n >= 2 && n != 8; }, 14, false},
  };
  for (const auto& c : cases) {
    const std::string hw = "GPU encoder (silent) " + c.name;
    rig r;
    r.hardwareFirst(hw, {.silent = c.silent});
    picture p(1920, 1080);
    Encoded last;
    for (int i = 0; i < c.pictures; ++i) {
      auto [out, err] = r.s.Encode(p.frame(), false);
      ASSERT_FALSE(err) << c.name;
      last = std::move(out);
      r.now += 16ms;
    }
    EXPECT_EQ(r.s.Report().Hardware, !c.dropped) << c.name;
    EXPECT_EQ(hardwareSetAsideNow(hw), c.dropped) << c.name;
    if (!c.dropped) continue;
    EXPECT_TRUE(last.Data.empty()) << c.name;  // the picture that dropped it is not encoded again
    auto [out, err] = r.s.Encode(p.frame(), false);
    ASSERT_FALSE(err);
    EXPECT_TRUE(out.Created) << c.name;
    EXPECT_TRUE(r.log->requests.back().NoHardware) << c.name;
  }
}

TEST(Streamer, EncoderFailures) {
  picture p(1920, 1080);
  {
    // A factory error: no encoder held, the next picture tries again.
    rig r;
    int calls = 0;
    r.make = [&](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
      if (++calls == 1) return base::Fail(base::NewError("no encoder today"));
      return std::make_unique<FakeH264>(r.log, fakeScript{}, "SW H.264", false);
    };
    auto [out, err] = r.s.Encode(p.frame(), false);
    EXPECT_EQ(err.Text(), "no encoder today");
    EXPECT_EQ(out.Width, 1920);
    EXPECT_EQ(out.Height, 1080);
    EXPECT_TRUE(out.Data.empty());
    EXPECT_EQ(r.s.Codec(), "");
    auto [out2, err2] = r.s.Encode(p.frame(), false);
    EXPECT_FALSE(err2);
    EXPECT_TRUE(out2.Created);
  }
  {
    // A software encoder's failure is returned and the encoder kept.
    rig r;
    r.software({.fail = [](int n) { return n == 2; }});
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    auto [out, err] = r.s.Encode(p.frame(), false);
    EXPECT_TRUE(base::Is(err, errFakeEncode));
    auto [out3, err3] = r.s.Encode(p.frame(), false);
    EXPECT_FALSE(err3);
    EXPECT_FALSE(out3.Created);
    EXPECT_EQ(r.log->requests.size(), 1u);
  }
  {
    // Hardware fails and the software replacement fails as well.
    const std::string hw = "GPU encoder (fails with its replacement)";
    rig r;
    r.hardwareFirst(hw, {.fail = [](int) { return true; }}, {.fail = [](int) { return true; }});
    auto [out, err] = r.s.Encode(p.frame(), false);
    EXPECT_TRUE(base::Is(err, errFakeEncode));
    EXPECT_TRUE(hardwareSetAsideNow(hw));
    EXPECT_EQ(r.log->requests.size(), 2u);
  }
  {
    // A missing streamer.
    Streamer missing;
    auto [out, err] = missing.Encode(p.frame(), false);
    EXPECT_EQ(err.Text(), "no streamer");
    EXPECT_EQ(missing.Codec(), "");
    EXPECT_EQ(missing.Pace(), Pacing{});
    EXPECT_FALSE(missing.SetPreset("speed"));
    EXPECT_TRUE(missing.Refresh().first.empty());
    EXPECT_TRUE(missing.Keyframe().first.Data.empty());
    missing.Feedback("operator:a", {});
    missing.Forget("operator:a");
    missing.NoteCPU(1);
    missing.Close();
    EXPECT_EQ(missing.ReportJSON(), R"({"t":"stream"})");
  }
}

TEST(Streamer, SizeChangesAndCloseMakeNewEncoders) {
  rig r;
  r.software();
  picture big(1920, 1080), small(1280, 720);
  ASSERT_TRUE(r.s.Encode(big.frame(), false).first.Created);
  ASSERT_TRUE(r.s.Encode(small.frame(), false).first.Created);
  EXPECT_THAT(r.log->events, ::testing::Contains("close SW H.264"));
  r.s.Close();
  EXPECT_EQ(r.log->events.back(), "close SW H.264");
  auto [out, err] = r.s.Encode(small.frame(), false);
  EXPECT_TRUE(out.Created);
  EXPECT_TRUE(out.Key);
  EXPECT_EQ(r.log->requests.size(), 3u);
}

TEST(Streamer, SharpRefreshOfAStillPicture) {
  rig r;
  r.software();
  picture p(1920, 1080);
  // Nothing before the first picture.
  EXPECT_TRUE(r.s.Refresh().first.empty());
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  r.log->take();
  r.now += 599ms;
  EXPECT_TRUE(r.s.Refresh().first.empty());  // still under RefreshAfter
  r.now += 1ms;
  auto [list, err] = r.s.Refresh();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 3u);
  for (const Encoded& e : list) {
    EXPECT_TRUE(e.Refresh);
    EXPECT_FALSE(e.Created);
    EXPECT_EQ(e.Codec, "h264");
    EXPECT_EQ(e.Width, 1920);
  }
  EXPECT_THAT(r.log->take(), ElementsAre("bitrate 13063680", "last", "last", "last", "bitrate 4354560"));
  EXPECT_TRUE(r.s.Report().Sharp);
  // One still stretch gets one refresh.
  r.now += 10s;
  EXPECT_TRUE(r.s.Refresh().first.empty());
  // A key picture clears it, so the refresh follows again.
  auto [key, kerr] = r.s.Keyframe();
  ASSERT_FALSE(kerr);
  EXPECT_TRUE(key.Key);
  EXPECT_FALSE(key.Refresh);
  EXPECT_FALSE(r.s.Report().Sharp);
  EXPECT_EQ(r.s.Refresh().first.size(), 3u);
  // So does a preset change.
  EXPECT_TRUE(r.s.SetPreset("quality"));
  EXPECT_EQ(r.s.Refresh().first.size(), 4u);
  // And a new picture, after which the wait starts again.
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  EXPECT_TRUE(r.s.Refresh().first.empty());
}

// Between pictures the encoder's rate follows the viewers' reports: a refresh
// of a still screen and a key picture are made at the rate the link has now.
// The refresh's boost stays within the estimate; a key picture larger than a
// fifth of a second of it is made again at a rate that fits, and the rate is
// the stream's again after it.
TEST(Streamer, ARefreshAndAKeyPictureFitTheLink) {
  rig r;
  r.software({.outputBytes = 100'000});
  picture p(1920, 1080);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  // 3 Mbit/s: the encoder's pictures may take 85 % of it, 2,550,000.
  r.s.Feedback("operator:a", {.At = r.now, .Estimate = 3'000'000, .Loss = 0});
  r.log->take();
  r.now += 600ms;
  auto [list, err] = r.s.Refresh();
  ASSERT_FALSE(err);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_THAT(r.log->take(),
              ElementsAre("bitrate 2550000", "bitrate 3000000", "last", "last", "last", "bitrate 2550000"));

  // 75,000 bytes fit a fifth of a second of 3 Mbit/s: the 100,000-byte key
  // picture is made again at 0.85 x 2,550,000 x 75,000 / 100,000.
  auto [key, kerr] = r.s.Keyframe();
  ASSERT_FALSE(kerr);
  EXPECT_TRUE(key.Key);
  EXPECT_THAT(r.log->take(), ElementsAre("lastkey", "bitrate 1625625", "lastkey", "bitrate 2550000"));

  // Without an estimate nothing is known to fit: three times the rate, and
  // key pictures as they come.
  rig free;
  free.software({.outputBytes = 100'000});
  ASSERT_FALSE(free.s.Encode(p.frame(), false).second);
  free.log->take();
  free.now += 600ms;
  EXPECT_EQ(free.s.Refresh().first.size(), 3u);
  EXPECT_THAT(free.log->take(), ElementsAre("bitrate 13063680", "last", "last", "last", "bitrate 4354560"));
  ASSERT_FALSE(free.s.Keyframe().second);
  EXPECT_THAT(free.log->take(), ElementsAre("lastkey"));
}

// An output the encoder gave after its call had returned comes out on a later
// look, as a still screen's idle pass makes; a failure there lets the hardware
// encoder go as a failed picture does.
TEST(Streamer, LateOutputsComeOutWithoutANewPicture) {
  picture p(640, 480);
  {
    rig r;
    r.software({.late = [](int n) { return n == 2; }});
    EXPECT_TRUE(r.s.Late().first.empty());  // no encoder yet
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    EXPECT_TRUE(r.s.Late().first.empty());
    auto [held, err] = r.s.Encode(p.frame(), false);
    ASSERT_FALSE(err);
    EXPECT_TRUE(held.Data.empty());
    r.log->take();
    auto [late, lerr] = r.s.Late();
    ASSERT_FALSE(lerr);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].Data, std::vector<std::uint8_t>(1000, 0x42));
    EXPECT_EQ(late[0].Codec, "h264");
    EXPECT_EQ(late[0].Width, 640);
    EXPECT_FALSE(late[0].Refresh);
    EXPECT_THAT(r.log->take(), ElementsAre("late 1"));
    EXPECT_TRUE(r.s.Late().first.empty());
  }
  {
    // Every output late, each taken on the next look: the hardware encoder stays.
    rig r;
    r.hardwareFirst("GPU encoder", {.late = [](int) { return true; }});
    for (int i = 0; i < 20; i++) {
      auto [held, err] = r.s.Encode(p.frame(), false);
      ASSERT_FALSE(err);
      EXPECT_TRUE(held.Data.empty());
      auto [late, lerr] = r.s.Late();
      ASSERT_FALSE(lerr);
      EXPECT_EQ(late.size(), 1u);
    }
    EXPECT_TRUE(r.s.Report().Hardware);
  }
  {
    rig r;
    r.hardwareFirst("GPU encoder", {.failLate = true});
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    auto [late, err] = r.s.Late();
    EXPECT_TRUE(base::Is(err, errFakeEncode));
    EXPECT_FALSE(r.s.Report().Hardware);
    r.log->take();
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    EXPECT_THAT(r.log->take(), ::testing::Contains("open SW H.264"));
  }
}

// A hardware encoder that fails a sharp refresh or a key picture of the still
// screen is let go of as after a failed picture: the next picture is the
// software encoder's.
TEST(Streamer, AHardwareEncoderFailingWhileTheScreenIsStillIsLetGo) {
  picture p(640, 480);
  for (const bool key : {false, true}) {
    rig r;
    r.hardwareFirst("GPU encoder", {.failLast = true});
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    EXPECT_TRUE(r.s.Report().Hardware);
    r.now += 1s;
    const base::Error err = key ? r.s.Keyframe().second : r.s.Refresh().second;
    EXPECT_TRUE(base::Is(err, errFakeEncode)) << key;
    EXPECT_FALSE(r.s.Report().Hardware) << key;
    r.log->take();
    auto [out, eerr] = r.s.Encode(p.frame(), false);
    ASSERT_FALSE(eerr) << key;
    EXPECT_TRUE(out.Created) << key;
    EXPECT_THAT(r.log->take(), ::testing::Contains("open SW H.264")) << key;
  }
}

// With the failed encoder went the last picture: no key picture of the still
// screen can be made until a new picture comes, and the caller is told so once,
// to bring one. A failure while encoding a new picture loses nothing.
TEST(Streamer, AnEncoderLetGoOfOnAStillScreenLosesTheLastPicture) {
  picture p(640, 480);
  for (const char* how : {"refresh", "key picture", "late outputs", "new picture"}) {
    const std::string h = how;
    rig r;
    r.hardwareFirst("GPU encoder", {.fail = [&h](int n) { return h == "new picture" && n == 2; },
                                    .failLate = h == "late outputs",
                                    .failLast = true});
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second) << how;
    EXPECT_FALSE(r.s.TakePictureLost()) << how;
    r.now += 1s;
    base::Error err;
    if (h == "refresh") err = r.s.Refresh().second;
    if (h == "key picture") err = r.s.Keyframe().second;
    if (h == "late outputs") err = r.s.Late().second;
    if (h == "new picture") err = r.s.Encode(p.frame(), false).second;
    EXPECT_EQ(bool(err), h != "new picture") << how;
    EXPECT_FALSE(r.s.Report().Hardware) << how;
    if (h == "new picture") {
      EXPECT_FALSE(r.s.TakePictureLost()) << how;
      continue;
    }
    auto [key, kerr] = r.s.Keyframe();
    EXPECT_FALSE(kerr) << how;
    EXPECT_TRUE(key.Data.empty()) << how;
    EXPECT_TRUE(r.s.TakePictureLost()) << how;
    EXPECT_FALSE(r.s.TakePictureLost()) << how;  // told once
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second) << how;
    auto [again, aerr] = r.s.Keyframe();
    EXPECT_FALSE(aerr) << how;
    EXPECT_FALSE(again.Data.empty()) << how;
    EXPECT_FALSE(r.s.TakePictureLost()) << how;
  }
}

TEST(Streamer, RefreshVariants) {
  picture p(640, 480);
  {
    // JPEG: one picture at quality 88, then back to the preset's quality.
    rig r;
    r.jpeg();
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    r.log->take();
    r.now += 1s;
    auto [list, err] = r.s.Refresh();
    ASSERT_FALSE(err);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Refresh);
    EXPECT_THAT(r.log->take(), ElementsAre("quality 88", "last", "quality 60"));
  }
  {
    // An encoder that cannot repeat: marked sharp, nothing made.
    rig r;
    r.make = [&](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
      return std::make_unique<FakeBareEncoder>(r.log, fakeScript{}, "h264");
    };
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    r.now += 1s;
    EXPECT_TRUE(r.s.Refresh().first.empty());
    EXPECT_TRUE(r.s.Report().Sharp);
    EXPECT_TRUE(r.s.Keyframe().first.Data.empty());
  }
  {
    // A failing repeat ends the refresh; the rate is restored.
    rig r;
    r.software({.failLast = true});
    ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
    r.log->take();
    r.now += 1s;
    auto [list, err] = r.s.Refresh();
    EXPECT_TRUE(base::Is(err, errFakeEncode));
    EXPECT_TRUE(list.empty());
    EXPECT_THAT(r.log->take(), ElementsAre("bitrate 6000000", "last", "bitrate 2000000"));
    auto [key, kerr] = r.s.Keyframe();
    EXPECT_TRUE(base::Is(kerr, errFakeEncode));
    EXPECT_TRUE(key.Data.empty());
  }
  {
    // No key picture before the first picture.
    rig r;
    r.software();
    auto [key, err] = r.s.Keyframe();
    EXPECT_FALSE(err);
    EXPECT_TRUE(key.Data.empty());
  }
}

TEST(Streamer, SetPreset) {
  rig r;
  r.software();
  picture p(1920, 1080);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  // Viewers well above and below the "speed" maximum.
  for (int i = 0; i < 12; ++i) r.s.Feedback("operator:fast", {.At = r.now + i * 1s, .Loss = 0});
  r.s.Feedback("operator:slow", {.At = r.now + 11s, .Loss = 1.0});
  r.now += 11s;
  r.log->take();
  EXPECT_TRUE(r.s.SetPreset("speed"));
  EXPECT_THAT(r.log->take(), ElementsAre("tune speed"));
  EXPECT_FALSE(r.s.SetPreset("speed"));
  EXPECT_FALSE(r.s.SetPreset("Speed"));
  EXPECT_FALSE(r.s.SetPreset(""));
  EXPECT_TRUE(r.log->take().empty());
  EXPECT_EQ(r.s.Report().Preset, "speed");
  // The fast viewer was capped to 10,000,000; a raise now stays there.
  r.s.Forget("operator:slow");
  r.s.Feedback("operator:fast", {.At = r.now + 1s, .Loss = 0});
  r.now += 1s;
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  EXPECT_EQ(r.s.Report().Bitrate, 10'000'000);
  EXPECT_TRUE(r.s.SetPreset("quality"));
  EXPECT_EQ(r.s.Report().Bitrate, 10'000'000);  // the rate stays until the next report raises it
  // Next picture jumps straight to the fitting level of the new ladder.
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  EXPECT_EQ(r.s.Report().MaxFPS, 30);
}

TEST(Streamer, ReportJSON) {
  rig r;
  EXPECT_EQ(r.s.ReportJSON(),
            R"({"t":"stream","preset":"balanced","codec":"","encoder":"","hardware":false,"width":0,"height":0,)"
            R"("sourceWidth":0,"sourceHeight":0,"scale":1,"maxFps":30,"fps":0,"bitrate":0,"sentBps":0,"sharp":false})");
  r.software({.outputBytes = 2500});
  picture p(1920, 1080);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  r.now += 500ms;
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  r.s.Feedback("operator:a", {.At = r.now, .Loss = 0.5, .RTT = 20ms});
  r.s.Feedback("operator:b", {.At = r.now, .Loss = 1.0, .RTT = 45'900us, .Relay = true});
  r.s.NoteCPU(0.4567);
  EXPECT_EQ(r.s.ReportJSON(),
            R"({"t":"stream","preset":"balanced","codec":"h264","encoder":"SW H.264","hardware":false,)"
            R"("width":1920,"height":1080,"sourceWidth":1920,"sourceHeight":1080,"scale":1,"maxFps":30,"fps":1,)"
            R"("bitrate":4354560,"sentBps":20000,"rttMs":45,"loss":1,"relay":true,"sharp":false,"cpu":0.46})");
}

TEST(Streamer, ReportChoosesTheSlowestFreshViewer) {
  struct viewer {
    std::string id;
    double loss;  // from the initial 4,354,560
    base::Duration rtt;
    bool relay;
    base::Duration age;
  };
  struct {
    std::string name;
    std::vector<viewer> viewers;
    std::optional<std::int64_t> rtt;
    std::optional<double> loss;
    std::optional<bool> relay;
  } cases[] = {
      {"no viewer", {}, {}, {}, {}},
      {"the slower of two", {{"operator:a", 0.5, 10ms, false, 0s}, {"operator:b", 1.0, 30ms, true, 0s}}, 30, 1.0, true},
      {"a tie goes to the first in text order",
       {{"operator:b", 0.2, 30ms, true, 0s}, {"operator:a", 0.2, 10ms, false, 0s}},
       10,
       0.2,
       false},
      {"heard exactly 5 s ago still counts", {{"operator:a", 0.125, 0ms, false, 5s}}, {}, 0.13, false},
      {"silent for more than 5 s", {{"operator:a", 0.5, 10ms, true, 5001ms}}, {}, {}, {}},
      {"unknown loss is left out", {{"operator:a", -1, 1500us, false, 0s}}, 1, {}, false},
      {"no loss is left out", {{"operator:a", 0, 0ms, true, 0s}}, {}, {}, true},
      {"a loss that shows as 0 is left out", {{"operator:a", 0.004, 900us, false, 0s}}, {}, {}, false},
      {"the least loss that shows", {{"operator:a", 0.005, 0ms, false, 0s}}, {}, 0.01, false},
  };
  for (const auto& c : cases) {
    rig r;
    r.now = t0 + 10s;
    for (const viewer& v : c.viewers) {
      r.s.Feedback(v.id, {.At = r.now - v.age, .Loss = v.loss, .RTT = v.rtt, .Relay = v.relay});
    }
    StreamReport rep = r.s.Report();
    EXPECT_EQ(rep.RTTMs, c.rtt) << c.name;
    EXPECT_EQ(rep.Loss, c.loss) << c.name;
    EXPECT_EQ(rep.Relay, c.relay) << c.name;
  }
}

TEST(Streamer, FeedbackAtZeroTimeMeansNow) {
  rig r;
  r.now = t0 + 1h;
  r.s.Feedback("operator:a", {.Loss = 1.0});
  EXPECT_EQ(r.s.Report().Relay, false);  // fresh, so chosen
}

TEST(Streamer, ACPUShareThatShowsAs0IsLeftOut) {
  rig r;
  r.software();
  picture p(64, 48);
  ASSERT_FALSE(r.s.Encode(p.frame(), false).second);
  for (auto [share, want] : std::vector<std::pair<double, std::optional<double>>>{
           {0, std::nullopt}, {0.004, std::nullopt}, {0.005, 0.01}, {0.4567, 0.46}}) {
    r.s.NoteCPU(share);
    EXPECT_EQ(r.s.Report().CPU, want) << share;
    EXPECT_EQ(r.s.ReportJSON().find("\"cpu\"") != std::string::npos, want.has_value()) << share;
  }
}

// A JPEG encoder that counts its encodes at each quality and picture size, over
// the real one so that sizes are real.
struct countingJPEG final : Encoder, QualitySetter, Repeater, KeyRepeater {
  JPEGEncoder real{60};
  std::vector<std::string>* log;
  explicit countingJPEG(std::vector<std::string>* l) : log(l) {}
  void Close() override {}
  std::string Codec() const override { return "jpeg"; }
  base::Result<EncodeOutput> Encode(const Frame& f, bool key) override {
    log->push_back(fmt::format("encode {}x{} q{}", f.Width, f.Height, real.Quality()));
    return real.Encode(f, key);
  }
  void SetQuality(int q) override { real.SetQuality(q); }
  base::Result<EncodeOutput> EncodeLast() override {
    log->push_back(fmt::format("last q{}", real.Quality()));
    return real.EncodeLast();
  }
  base::Result<EncodeOutput> EncodeLastKey() override {
    log->push_back(fmt::format("lastkey q{}", real.Quality()));
    return real.EncodeLast();
  }
};

struct noise {
  std::vector<std::uint8_t> px;
  int w, h;
  noise(int w_, int h_, unsigned seed) : px(std::size_t(w_) * h_ * 4), w(w_), h(h_) {
    std::mt19937 rng(seed);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  }
  Frame frame() const {
    Frame f;
    f.Width = w;
    f.Height = h;
    f.Stride = w * 4;
    f.BGRA = px;
    f.Full = true;
    return f;
  }
};

// A JPEG viewer whose drain is below even the ladder's last level's need:
// pictures come at lower qualities so that the level's frame rate fits the
// drain (never smaller for it), and at the preset's quality again once the
// drain has room.
TEST(Streamer, AtTheLastLevelAJPEGPictureComesAtALowerQualityToFitTheDrain) {
  rig r;
  r.jpeg({.outputBytes = 250'000});
  picture p(1920, 1080);
  auto run = [&](base::Duration d, std::int64_t estimate) {
    Encoded out;
    for (base::Duration t{0}; t < d; t += 100ms) {
      r.now += 100ms;
      auto [o, err] = r.s.Encode(p.frame(), false);
      EXPECT_FALSE(err) << err.Text();
      out = std::move(o);
      if (t % 1s == 900ms) r.s.Feedback("operator:slow", {.At = r.now, .Estimate = estimate});
    }
    return out;
  };
  (void)run(2s, 1'000'000);
  (void)r.log->take();
  // 1 Mbit/s: the last level, half size at 5 a second, needs 2.5 Mbit/s;
  // 25,000 bytes a picture would fit.
  Encoded out = run(2s, 1'000'000);
  EXPECT_EQ(out.Width, 960);
  EXPECT_EQ(r.s.Pace().FPS, 5);
  EXPECT_EQ(r.s.Report().Quality, 30);
  const std::vector<std::string> events = r.log->take();
  EXPECT_NE(std::find(events.begin(), events.end(), "quality 30"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "encode 672x378 delta"), events.end()) << "never smaller";

  // 20 Mbit/s: a level fits, and the pictures come at the preset's quality.
  (void)run(2s, 20'000'000);
  (void)r.log->take();
  (void)run(2s, 20'000'000);
  EXPECT_EQ(r.s.Report().Quality, 60);
}

TEST(Streamer, AJPEGPictureOverTheLimitComesAgainSmallerUntilItFits) {
  rig r;
  std::vector<std::string> log;
  r.make = [&](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
    return std::make_unique<countingJPEG>(&log);
  };
  const noise n(320, 240, 11);
  auto [first, err] = r.s.Encode(n.frame(), false);
  ASSERT_FALSE(err);
  const std::size_t whole = first.Data.size();
  EXPECT_EQ(r.s.Report().Quality, 60);

  // Just under the size at quality 60: the next quality down fits.
  r.s.SetPictureLimit(whole - 1);
  log.clear();
  r.now += 100ms;
  auto [lower, err2] = r.s.Encode(n.frame(), false);
  ASSERT_FALSE(err2);
  EXPECT_LE(lower.Data.size(), whole - 1);
  EXPECT_EQ(lower.Width, 320);
  EXPECT_EQ(log, (std::vector<std::string>{"encode 320x240 q60", "last q45"}));
  EXPECT_EQ(r.s.Report().Quality, 45);
  // The next picture starts where this one fitted.
  log.clear();
  r.now += 100ms;
  ASSERT_FALSE(r.s.Encode(n.frame(), false).second);
  EXPECT_EQ(log, std::vector<std::string>{"encode 320x240 q45"});

  // A limit no quality meets: smaller pictures at the lowest quality.
  r.s.SetPictureLimit(whole / 4);
  log.clear();
  r.now += 2s;
  auto [small, err3] = r.s.Encode(n.frame(), false);
  ASSERT_FALSE(err3);
  EXPECT_LE(small.Data.size(), whole / 4);
  EXPECT_LT(small.Width, 320);
  EXPECT_LT(small.Height, 240);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"encode 320x240 q60", "last q45", "last q30", "encode 240x180 q30"}));
  StreamReport rep = r.s.Report();
  EXPECT_EQ(rep.Quality, 30);
  EXPECT_EQ(rep.Width, small.Width);
  EXPECT_EQ(rep.Height, small.Height);
  EXPECT_LT(rep.Scale, 1);
  EXPECT_EQ(rep.SourceWidth, 320);
  EXPECT_NE(r.s.ReportJSON().find(R"("quality":30)"), std::string::npos);

  // The still picture's sharp refresh fits as well, sharper than what was sent,
  // and its key picture too.
  r.now += 5s;
  auto [sharp, err4] = r.s.Refresh();
  ASSERT_FALSE(err4);
  for (const Encoded& e : sharp) {
    EXPECT_LE(e.Data.size(), whole / 4);
    EXPECT_EQ(e.Width, small.Width);
    EXPECT_GT(r.s.Report().Quality.value_or(0), 30);
  }
  auto [key, err5] = r.s.Keyframe();
  ASSERT_FALSE(err5);
  EXPECT_LE(key.Data.size(), whole / 4);
  EXPECT_EQ(key.Width, small.Width);

  // A second later the whole size and quality are tried again.
  r.s.SetPictureLimit(0);
  log.clear();
  r.now += 2s;
  auto [back, err6] = r.s.Encode(n.frame(), false);
  ASSERT_FALSE(err6);
  EXPECT_EQ(back.Width, 320);
  EXPECT_EQ(log, std::vector<std::string>{"encode 320x240 q60"});
  EXPECT_EQ(r.s.Report().Quality, 60);
  EXPECT_EQ(r.s.Report().Scale, 1);
}

TEST(Streamer, ASharpRefreshThatCannotBeSharperIsNotMade) {
  rig r;
  std::vector<std::string> log;
  r.make = [&](const EncoderRequest&) -> base::Result<std::unique_ptr<Encoder>> {
    return std::make_unique<countingJPEG>(&log);
  };
  const noise n(160, 120, 5);
  auto [first, err] = r.s.Encode(n.frame(), false);
  ASSERT_FALSE(err);
  // The limit is what quality 60 made: 88, 75 do not fit, 60 is no sharper.
  r.s.SetPictureLimit(first.Data.size());
  r.now += 5s;
  log.clear();
  auto [sharp, err2] = r.s.Refresh();
  EXPECT_FALSE(err2);
  EXPECT_TRUE(sharp.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"last q88", "last q75", "last q60"}));
  EXPECT_EQ(r.s.Report().Quality, 60);
}

}  // namespace
}  // namespace fernlight::screen
