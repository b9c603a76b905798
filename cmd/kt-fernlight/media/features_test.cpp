#include "cmd/kt-fernlight/media/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/media/fake_viewers.h"
#include "internal/audio/fake_sound.h"
#include "internal/base/chan.h"
#include "internal/base/fake_clock.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace fernlight::app {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kPrivacy = R"({"t":"privacy","available":false,"on":false})";
const std::string kOnByA = R"({"t":"audio","available":true,"on":true,"by":"operator:a"})";
const base::Error kGone = base::NewError("the sound device stopped (it may have been unplugged or changed)");

struct report {
  bool on;
  std::string by;
  std::string reason;
  friend bool operator==(const report&, const report&) = default;
  friend std::ostream& operator<<(std::ostream& os, const report& r) {
    return os << "(" << r.on << ", \"" << r.by << "\", \"" << r.reason << "\")";
  }
};

// Keeps the records, and can hold up the thread that writes one containing a
// given text until the test lets it go on.
class gatedLog final : public base::LogWriter {
 public:
  base::Error Write(std::string_view record) override {
    base::Ignore(records.Write(record), "the test's own memory log never refuses");
    if (!holdOn.empty() && record.find(holdOn) != std::string_view::npos) {
      reached.Set();
      release.Wait();
    }
    return {};
  }
  std::string Joined() const {
    std::string all;
    for (const auto& r : records.Records()) all += r;
    return all;
  }
  std::string holdOn;  // set before the switch starts
  base::Latch reached;
  base::Latch release;
  base::MemoryLogWriter records;
};

struct soundFixture : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context root = base::Context::Background(clock);
  std::shared_ptr<gatedLog> log = std::make_shared<gatedLog>();
  std::shared_ptr<FakeFeatureViewers> viewers = std::make_shared<FakeFeatureViewers>();
  std::shared_ptr<FakeSoundViewer> a = viewers->Add("operator:a");
  std::shared_ptr<FakeSoundViewer> b = viewers->Add("operator:b");
  std::shared_ptr<FakeSoundViewer> ai = viewers->Add("ai_worker:assistant");
  base::Chan<report> reports{64};

  // The loopback maker: a new FakeSource each time, unless told to fail.
  std::mutex mu;
  std::vector<std::shared_ptr<audio::FakeSource>> sources;
  int sourceRate = 48000;
  base::Error makeErr;
  std::atomic<int> makes{0};
  base::Latch makeEntered;
  base::Latch makeRelease;
  bool holdMake = false;

  std::unique_ptr<fwSound> snd;

  soundConfig config(bool audioOn = true, bool withMaker = true) {
    soundConfig c;
    c.ctx = root;
    c.log = base::Logger::Text(log, {base::Level::Info, clock});
    c.viewers = viewers;
    c.audioOn = audioOn;
    if (withMaker) {
      c.loopback = [this]() -> base::Result<std::shared_ptr<audio::Source>> {
        makes.fetch_add(1);
        if (holdMake) {
          makeEntered.Set();
          makeRelease.Wait();
        }
        std::lock_guard lock(mu);
        if (makeErr) return base::Fail(makeErr);
        sources.push_back(std::make_shared<audio::FakeSource>(sourceRate, 2));
        return sources.back();
      };
    }
    c.reportFeature = [this](bool on, std::string_view by, std::string_view reason) {
      reports.TrySend(report{on, std::string(by), std::string(reason)});
    };
    return c;
  }
  void SetUp() override { snd = std::make_unique<fwSound>(config()); }

  std::shared_ptr<audio::FakeSource> source(std::size_t i) {
    std::lock_guard lock(mu);
    return i < sources.size() ? sources[i] : nullptr;
  }
  // Every report so far, waiting for none.
  std::vector<report> reported() {
    std::vector<report> out;
    std::optional<report> r;
    while (reports.TryRecv(r) == base::RecvState::kValue) out.push_back(*r);
    return out;
  }
  // The next report, waiting for it (a broken switch fails here, not hangs).
  report nextReport() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto r = reports.Recv(ctx);
    cancel();
    if (!r || !*r) {
      ADD_FAILURE() << "no report came";
      return {};
    }
    return **r;
  }
  // One pipeline tick on the fake clock.
  void tick() {
    ASSERT_TRUE(clock->BlockUntilPending(1));
    clock->Advance(milliseconds(20));
  }
};

TEST_F(soundFixture, TheAINeverSwitchesSound) {
  for (const char* text : {R"({"t":"audio","on":true,"seq":3})", R"({"t":"audio","on":false,"seq":3})"}) {
    snd->onFeature("ai_worker:assistant", text);
  }
  EXPECT_THAT(
      ai->Texts(),
      ElementsAre(
          R"({"t":"feature_refused","feature":"audio","seq":3,"reason":"the AI never listens to the computer's sound"})",
          R"({"t":"feature_refused","feature":"audio","seq":3,"reason":"the AI never listens to the computer's sound"})"));
  // Nor does any participant who is not a technician.
  EXPECT_EQ(snd->switchSound("guest:someone", true), errSoundAI);
  EXPECT_EQ(snd->switchSound("Operator:a", true), errSoundAI);
  EXPECT_EQ(makes.load(), 0);
  EXPECT_THAT(reported(), IsEmpty());
  EXPECT_THAT(a->Texts(), IsEmpty());
  EXPECT_THAT(log->records.Records(), IsEmpty());
}

TEST(SoundSwitch, WithoutSoundInTheSessionNothingIsAvailable) {
  struct sessionCase {
    const char* name;
    bool audioOn;
    bool withMaker;
  } cases[] = {{"sound not allowed", false, true}, {"no sound source", true, false}, {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewers = std::make_shared<FakeFeatureViewers>();
    auto tech = viewers->Add("operator:a");
    soundConfig cfg;
    cfg.viewers = viewers;
    cfg.audioOn = c.audioOn;
    int made = 0;
    if (c.withMaker) {
      cfg.loopback = [&]() -> base::Result<std::shared_ptr<audio::Source>> {
        ++made;
        return std::make_shared<audio::FakeSource>();
      };
    }
    fwSound snd(cfg);
    EXPECT_EQ(snd.featureTexts().second, R"({"t":"audio","available":false,"on":false})");
    snd.onFeature("operator:a", R"({"t":"audio","on":true,"seq":9})");
    EXPECT_THAT(
        tech->Texts(),
        ElementsAre(
            R"({"t":"feature_refused","feature":"audio","seq":9,"reason":"sound is not allowed in this session"})"));
    EXPECT_EQ(made, 0);
  }
}

TEST_F(soundFixture, ASecondSwitchOnChangesNothing) {
  EXPECT_EQ(snd->featureTexts().second, R"({"t":"audio","available":true,"on":false})");
  snd->onFeature("operator:a", R"({"t":"audio","on":true,"seq":1})");
  snd->onFeature("operator:b", R"({"t":"audio","on":true,"seq":2})");
  snd->onFeature("operator:a", R"({"t":"audio","on":true})");
  EXPECT_EQ(makes.load(), 1);
  EXPECT_THAT(a->Texts(), ElementsAre(kPrivacy, kOnByA, R"({"t":"input_ok","seq":1})"));
  EXPECT_THAT(b->Texts(), ElementsAre(kPrivacy, kOnByA, R"({"t":"input_ok","seq":2})"));
  EXPECT_THAT(ai->Texts(), IsEmpty());
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}));
  EXPECT_EQ(snd->featureTexts().second, kOnByA);
  const auto records = log->records.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr(R"(level=INFO msg="the computer's sound switched on" by=operator:a)"));
}

TEST_F(soundFixture, SwitchingOffWhileOffIsAQuietSuccess) {
  snd->onFeature("operator:a", R"({"t":"audio","on":false,"seq":4})");
  EXPECT_THAT(a->Texts(), ElementsAre(R"({"t":"input_ok","seq":4})"));
  EXPECT_THAT(b->Texts(), IsEmpty());
  EXPECT_THAT(reported(), IsEmpty());
  EXPECT_THAT(log->records.Records(), IsEmpty());
}

TEST_F(soundFixture, AnyTechnicianSwitchesItOff) {
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  snd->onFeature("operator:b", R"({"t":"audio","on":false,"seq":6})");
  const std::string off = R"({"t":"audio","available":true,"on":false,"reason":"technician"})";
  EXPECT_THAT(a->Texts(), ElementsAre(kPrivacy, kOnByA, kPrivacy, off));
  EXPECT_THAT(b->Texts(), ElementsAre(kPrivacy, kOnByA, kPrivacy, off, R"({"t":"input_ok","seq":6})"));
  EXPECT_THAT(ai->Texts(), IsEmpty());
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}, report{false, "operator:b", "technician"}));
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_THAT(log->Joined(), HasSubstr(R"(msg="the computer's sound switched off" reason=technician)"));
  // On again: a new source and pipeline.
  ASSERT_FALSE(snd->switchSound("operator:b", true));
  EXPECT_EQ(makes.load(), 2);
  EXPECT_EQ(snd->featureTexts().second, R"({"t":"audio","available":true,"on":true,"by":"operator:b"})");
}

TEST_F(soundFixture, TheTechnicianWhoSwitchedItOnLeaving) {
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  snd->viewerGoneSound("operator:b");
  snd->viewerGoneSound("operator:a-other");
  EXPECT_EQ(snd->featureTexts().second, kOnByA);
  viewers->Remove("operator:a");
  snd->viewerGoneSound("operator:a");
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}, report{false, "", "viewer_left"}));
  EXPECT_THAT(b->Texts(), ElementsAre(kPrivacy, kOnByA, kPrivacy,
                                      R"({"t":"audio","available":true,"on":false,"reason":"viewer_left"})"));
  EXPECT_EQ(source(0)->Closes(), 1);
  snd->viewerGoneSound("operator:a");
  EXPECT_THAT(reported(), IsEmpty());
}

TEST_F(soundFixture, TheEndOfTheSessionIsToldToTheViewersOnly) {
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  snd->soundOff("session_ended", "");
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}));
  EXPECT_THAT(a->Texts(), ElementsAre(kPrivacy, kOnByA, kPrivacy,
                                      R"({"t":"audio","available":true,"on":false,"reason":"session_ended"})"));
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_THAT(log->Joined(), HasSubstr(R"(msg="the computer's sound switched off" reason=session_ended)"));
}

TEST_F(soundFixture, PrivacyIsNeverOffered) {
  snd->onFeature("operator:a", R"({"t":"privacy","on":true,"seq":7})");
  snd->onFeature("operator:a", R"({"t":"privacy","on":false})");
  snd->onFeature("ai_worker:assistant", R"({"t":"privacy","on":false,"seq":1})");
  const char* refusal = "privacy mode needs the Quenvo agent on the computer; Fernlight cannot hide the screen";
  EXPECT_THAT(
      a->Texts(),
      ElementsAre(std::string(R"({"t":"feature_refused","feature":"privacy","seq":7,"reason":")") + refusal + "\"}",
                  std::string(R"({"t":"feature_refused","feature":"privacy","seq":0,"reason":")") + refusal + "\"}"));
  EXPECT_EQ(ai->Texts().size(), 1u);
  EXPECT_THAT(reported(), IsEmpty());
  EXPECT_EQ(snd->featureTexts().first, kPrivacy);
}

TEST_F(soundFixture, UnreadableOrUnknownSwitchesAreIgnored) {
  for (const char* text :
       {"not json", "[1]", R"({"t":7,"on":true})", R"({"t":"audio","on":"yes"})", R"({"t":"audio","on":true,"seq":-1})",
        R"({"t":"audio","on":true,"seq":1.5})", R"({"t":"audio","on":true,"seq":18446744073709551616})",
        R"({"t":"audio","on":true,"seq":"3"})", R"({"t":"camera","on":true,"seq":3})"}) {
    snd->onFeature("operator:a", text);
  }
  EXPECT_THAT(a->Texts(), IsEmpty());
  EXPECT_EQ(makes.load(), 0);
  // Unknown members are not a fault, and the largest seq comes back whole.
  snd->onFeature("operator:a", R"({"t":"privacy","On":true,"seq":18446744073709551615,"extra":{}})");
  ASSERT_EQ(a->Texts().size(), 1u);
  EXPECT_THAT(a->Texts()[0], HasSubstr(R"("seq":18446744073709551615,)"));
}

TEST_F(soundFixture, ASenderWithoutAConnectionGetsNoAnswer) {
  snd->onFeature("operator:gone", R"({"t":"audio","on":true,"seq":5})");
  // The switch itself happened.
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:gone", ""}));
  EXPECT_THAT(a->Texts(), ElementsAre(kPrivacy, R"({"t":"audio","available":true,"on":true,"by":"operator:gone"})"));
}

TEST_F(soundFixture, WhatCannotBeMadeIsTheViewersAnswer) {
  makeErr = base::NewError("cannot listen to this computer's sound: no device");
  snd->onFeature("operator:a", R"({"t":"audio","on":true,"seq":8})");
  EXPECT_THAT(
      a->Texts(),
      ElementsAre(
          R"({"t":"feature_refused","feature":"audio","seq":8,"reason":"cannot listen to this computer's sound: no device"})"));
  // A source the pipeline cannot take is closed again.
  makeErr = {};
  sourceRate = 7999;
  snd->onFeature("operator:a", R"({"t":"audio","on":true,"seq":9})");
  EXPECT_EQ(
      a->Texts().back(),
      R"({"t":"feature_refused","feature":"audio","seq":9,"reason":"the sound device uses a sample rate this helper cannot convert"})");
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_EQ(makes.load(), 2);
  EXPECT_THAT(b->Texts(), IsEmpty());
  EXPECT_THAT(reported(), IsEmpty());
  EXPECT_THAT(log->records.Records(), IsEmpty());
  EXPECT_EQ(snd->featureTexts().second, R"({"t":"audio","available":true,"on":false})");
  // The next try starts afresh.
  sourceRate = 48000;
  EXPECT_FALSE(snd->switchSound("operator:a", true));
  EXPECT_EQ(snd->featureTexts().second, kOnByA);
}

TEST_F(soundFixture, TwoSwitchOnsAtOnceMakeOnePipeline) {
  holdMake = true;
  base::Error first;
  base::Thread other("switch", [&] { first = snd->switchSound("operator:a", true); });
  makeEntered.Wait();
  // While the first one makes its pipeline, the second is already a success.
  EXPECT_FALSE(snd->switchSound("operator:b", true));
  makeRelease.Set();
  other.Join();
  EXPECT_FALSE(first);
  EXPECT_EQ(makes.load(), 1);
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}));
}

TEST_F(soundFixture, PacketsGoToTheTechniciansWithASoundTrack) {
  auto noTrack = viewers->Add("operator:no-track", false);
  auto textOnly = viewers->AddTextOnly("operator:text-only");
  a->FailWrites(base::NewError("the link is congested"));
  snd->writeAudio(audio::Packet{{1, 2, 3}, milliseconds(20)});
  snd->writeAudio(audio::Packet{{4}, milliseconds(20)});
  using bytes = std::vector<std::uint8_t>;
  EXPECT_THAT(a->Packets(), ElementsAre(bytes{1, 2, 3}, bytes{4}));
  EXPECT_THAT(b->Packets(), ElementsAre(bytes{1, 2, 3}, bytes{4}));
  EXPECT_THAT(b->Durations(), ElementsAre(milliseconds(20), milliseconds(20)));
  EXPECT_THAT(ai->Packets(), IsEmpty());
  EXPECT_THAT(noTrack->Packets(), IsEmpty());
  EXPECT_THAT(textOnly->Texts(), IsEmpty());
}

TEST_F(soundFixture, ThePipelineSendsOpusEvery20Milliseconds) {
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  source(0)->Queue(std::vector<float>(audio::kFrameFloats, 0.25f));
  tick();
  tick();
  tick();  // quiet for 40 ms: silence for the time owed keeps the stream going
  ASSERT_TRUE(clock->BlockUntilPending(1));
  const auto packets = b->Packets();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) {
    EXPECT_GT(p.size(), 0u);
    EXPECT_LE(p.size(), 1500u);
  }
  EXPECT_THAT(b->Durations(), ElementsAre(milliseconds(20), milliseconds(20), milliseconds(20)));
  EXPECT_THAT(ai->Packets(), IsEmpty());
}

TEST_F(soundFixture, AFailedDeviceSwitchesSoundOff) {
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  EXPECT_EQ(nextReport(), (report{true, "operator:a", ""}));
  tick();
  ASSERT_TRUE(clock->BlockUntilPending(1));  // the first pump is done
  source(0)->Fail(kGone);
  tick();
  EXPECT_EQ(nextReport(), (report{false, "", "device_failed"}));
  snd.reset();  // waits for the pipeline's task
  EXPECT_THAT(b->Texts(), ElementsAre(kPrivacy, kOnByA, kPrivacy,
                                      R"({"t":"audio","available":true,"on":false,"reason":"device_failed"})"));
  EXPECT_THAT(
      log->Joined(),
      HasSubstr(
          R"x(level=WARN msg="listening to the computer's sound stopped" error="the sound device stopped (it may have been unplugged or changed)")x"));
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_THAT(reported(), IsEmpty());
}

// A pipeline that fails while a technician switches sound off and on again must
// not take the new pipeline down with it.
TEST_F(soundFixture, AnOldPipelinesLateFailureLeavesTheNewOneOn) {
  log->holdOn = "listening to the computer's sound stopped";
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  source(0)->Fail(kGone);
  tick();
  log->reached.Wait();  // the old pipeline's task has failed and is about to switch off
  ASSERT_FALSE(snd->switchSound("operator:a", false));
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  log->release.Set();
  snd.reset();  // waits for both tasks, the old one first
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}, report{false, "operator:a", "technician"},
                                      report{true, "operator:a", ""}));
  EXPECT_EQ(b->Texts().back(), kOnByA);
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_EQ(source(1)->Closes(), 1);  // by the end of the switch, not by the old failure
}

TEST_F(soundFixture, ClosingTheSwitchStopsAPipelineQuietly) {
  ASSERT_FALSE(snd->switchSound("operator:a", true));
  ASSERT_TRUE(clock->BlockUntilPending(1));
  snd.reset();
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}));
  EXPECT_EQ(b->Texts().size(), 2u);
}

// A switch-on still telling of itself as the switch closes: its report and
// its texts go before Close returns, never after.
TEST_F(soundFixture, NothingIsReportedOnceCloseHasReturned) {
  std::atomic<bool> closeReturned{false};
  std::atomic<int> late{0};
  soundConfig c = config();
  c.reportFeature = [&, inner = c.reportFeature](bool on, std::string_view by, std::string_view reason) {
    if (closeReturned.load()) late.fetch_add(1);
    inner(on, by, reason);
  };
  snd = std::make_unique<fwSound>(std::move(c));
  log->holdOn = "the computer's sound switched on";
  base::Thread sw("switch", [&] { EXPECT_FALSE(snd->switchSound("operator:a", true)); });
  log->reached.Wait();
  base::Thread closer("close", [&] {
    snd->Close();
    closeReturned.store(true);
  });
  // Close is waiting (its bound armed beside the pipeline's ticker), or has
  // returned already.
  (void)clock->BlockUntilPending(2);
  log->release.Set();
  closer.Join();
  sw.Join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_THAT(reported(), ElementsAre(report{true, "operator:a", ""}));
  // Off, and nobody's: viewers asking now are not told that a technician has it.
  EXPECT_EQ(snd->featureTexts().second, R"({"t":"audio","available":true,"on":false})");
  EXPECT_EQ(source(0)->Closes(), 1);
}

// The person ends the session while the loopback device does not answer.
TEST_F(soundFixture, CloseWaitsForAHungDeviceOnlySoLong) {
  holdMake = true;
  base::Error answer;
  base::Thread sw("switch", [&] { answer = snd->switchSound("operator:a", true); });
  makeEntered.Wait();
  base::Latch closed;
  base::Thread closer("close", [&] {
    snd->Close();
    closed.Set();
  });
  const bool bounded = clock->BlockUntilPending(1);
  EXPECT_TRUE(bounded) << "Close waits for the device without a bound";
  if (bounded) {
    clock->Advance(kSoundCloseWait - milliseconds(1));
    EXPECT_FALSE(closed.IsSet());
    clock->Advance(milliseconds(1));
    closed.Wait();
  }
  makeRelease.Set();
  sw.Join();
  closer.Join();
  // The device came back to a closed switch: what it made is closed again,
  // and nobody hears of sound.
  EXPECT_EQ(answer, errSoundOff);
  EXPECT_EQ(source(0)->Closes(), 1);
  EXPECT_THAT(reported(), IsEmpty());
  EXPECT_THAT(a->Texts(), IsEmpty());
  EXPECT_EQ(snd->featureTexts().second, R"({"t":"audio","available":true,"on":false})");
}

// A switch-on that ends by an exception leaves the switch as it found it: the
// next one starts sound, and Close does not wait for the one that failed.
TEST_F(soundFixture, ASwitchOnThatThrowsLeavesTheSwitchUsable) {
  struct failCase {
    const char* name;
    std::function<void()> arm, disarm;
  };
  std::vector<failCase> cases;
  bool throwInMaker = false;
  cases.push_back({"the device maker throws", [&] { throwInMaker = true; }, [&] { throwInMaker = false; }});
#if defined(__GLIBC__)
  // No thread can start: the pipeline's task cannot.
  pthread_attr_t saved{}, huge{};
  cases.push_back({"the pipeline's task cannot start",
                   [&] {
                     ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
                     ASSERT_EQ(pthread_attr_init(&huge), 0);
                     ASSERT_EQ(pthread_attr_setstacksize(&huge, std::numeric_limits<std::size_t>::max() / 2), 0);
                     ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
                   },
                   [&] {
                     ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
                     pthread_attr_destroy(&huge);
                     pthread_attr_destroy(&saved);
                   }});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    soundConfig cfg = config();
    cfg.loopback = [&, inner = cfg.loopback]() -> base::Result<std::shared_ptr<audio::Source>> {
      if (throwInMaker) throw std::runtime_error("no device");
      return inner();
    };
    snd = std::make_unique<fwSound>(std::move(cfg));
    const std::size_t made = sources.size();
    c.arm();
    EXPECT_ANY_THROW((void)snd->switchSound("operator:a", true));
    c.disarm();
    EXPECT_EQ(snd->featureTexts().second, R"({"t":"audio","available":true,"on":false})");
    EXPECT_THAT(reported(), IsEmpty());
    for (std::size_t i = made; i < sources.size(); ++i) EXPECT_EQ(source(i)->Closes(), 1);
    ASSERT_FALSE(snd->switchSound("operator:b", true));
    EXPECT_THAT(reported(), ElementsAre(report{true, "operator:b", ""}));
    snd->Close();
  }
}

}  // namespace
}  // namespace fernlight::app
