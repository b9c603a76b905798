// The sound switch over the real loopback capture. Wine here has no sound output,
// so a technician's switch-on meets the capture's own failure, which is what the
// technician is told; a computer with speakers starts sound instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/kt-fernlight/media/fake_viewers.h"
#include "cmd/kt-fernlight/media/features.h"
#include "internal/audio/loopback.h"

namespace fernlight::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(SoundSwitch, TellsTheTechnicianWhyTheComputerCannotBeHeard) {
  auto viewers = std::make_shared<FakeFeatureViewers>();
  auto tech = viewers->Add("operator:a");
  auto other = viewers->Add("operator:b");
  auto log = std::make_shared<base::MemoryLogWriter>();
  int reports = 0;
  soundConfig cfg;
  cfg.log = base::Logger::Text(log);
  cfg.viewers = viewers;
  cfg.audioOn = true;
  cfg.loopback = audio::NewLoopback;
  cfg.reportFeature = [&](bool, std::string_view, std::string_view) { ++reports; };
  fwSound snd(cfg);

  snd.onFeature("operator:a", R"({"t":"audio","on":true,"seq":12})");
  const auto texts = tech->Texts();
  if (texts.size() == 3 && texts[2] == R"({"t":"input_ok","seq":12})") {
    snd.soundOff("session_ended", "");
    GTEST_SKIP() << "this computer has a sound output: sound went on";
  }
  // What the technician is told is the capture's error, word for word.
  auto direct = audio::NewLoopback();
  ASSERT_FALSE(direct);
  const std::string why = direct.error().Text();
  EXPECT_THAT(why, StartsWith("cannot listen to this computer's sound: "));
  EXPECT_THAT(texts, ElementsAre(R"({"t":"feature_refused","feature":"audio","seq":12,"reason":")" + why + "\"}"));
  // Sound stays off, untold to anyone else, and nothing is logged.
  EXPECT_EQ(snd.featureTexts().second, R"({"t":"audio","available":true,"on":false})");
  EXPECT_THAT(other->Texts(), IsEmpty());
  EXPECT_EQ(reports, 0);
  EXPECT_THAT(log->Records(), IsEmpty());
}

}  // namespace
}  // namespace fernlight::app
