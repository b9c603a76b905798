#include "internal/screen/h264/h264_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/screen/fake_encoder.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(EncoderPolicy, FromTheVariable) {
  struct {
    const char* value;
    std::string want;
  } cases[] = {
      {nullptr, "auto"},        {"", "auto"},          {" Hardware ", "hardware"},
      {"hw", "auto"},           {"SOFTWARE2", "auto"}, {"\tSOFTWARE", "software"},
      {"software", "software"}, {"auto", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoderPolicyOf(c.value), c.want) << (c.value ? c.value : "(unset)");
}

const base::MonoTime t0{std::chrono::hours(100)};

struct table {
  base::MonoTime now = t0;
  hwFailures failures{[this] { return now; }};
};

std::vector<EncoderCandidate> abcd() {
  return {{"A", true, "VEN_1", "A@1"}, {"B", false, "", ""}, {"C", true, "VEN_2", "C@2"}, {"D", false, "", ""}};
}

std::vector<std::string> names(const std::vector<EncoderCandidate>& cs, const std::vector<std::size_t>& order) {
  std::vector<std::string> out;
  for (std::size_t i : order) out.push_back(cs[i].Name);
  return out;
}

TEST(EncoderOrder, HardwareFirstUnderThePolicy) {
  struct {
    const char* policy;
    bool noHardware;
    std::vector<std::string> want;
  } cases[] = {
      {"auto", false, {"A", "C", "B", "D"}},
      {"software", false, {"B", "D"}},
      {"hardware", false, {"A", "C"}},
      {"auto", true, {"B", "D"}},
      {"hardware", true, {}},
  };
  const auto cs = abcd();
  for (const auto& c : cases) {
    table t;
    EXPECT_EQ(names(cs, EncoderOrder(cs, c.noHardware, c.policy, t.failures)), c.want)
        << c.policy << (c.noHardware ? " without hardware" : "");
  }
}

TEST(EncoderOrder, SetAsideForThirtyMinutes) {
  const auto cs = abcd();
  table t;
  t.failures.Mark(setAsideKey(cs[0]));
  t.now += 29min + 59s;
  EXPECT_EQ(names(cs, EncoderOrder(cs, false, "auto", t.failures)), (std::vector<std::string>{"C", "B", "D"}));
  t.now = t0 + 30min;
  EXPECT_EQ(names(cs, EncoderOrder(cs, false, "auto", t.failures)), (std::vector<std::string>{"A", "C", "B", "D"}));
}

// A synchronous transform that reports a hardware URL counts as hardware.
TEST(EncoderOrder, NoHardwareSkipsASynchronousHardwareTransform) {
  const std::vector<EncoderCandidate> cs = {{"GPU sync", true, "VEN_9", "G@9"}, {"SW", false, "", ""}};
  table t;
  EXPECT_EQ(names(cs, EncoderOrder(cs, true, "auto", t.failures)), (std::vector<std::string>{"SW"}));
}

// Set aside by the device and driver, not by the friendly name: two adapters
// whose encoders share one name are told apart.
TEST(EncoderOrder, SetAsideByDeviceNotByName) {
  const std::vector<EncoderCandidate> cs = {
      {"Vendor H.264 Encoder MFT", true, "VEN_10DE", "{clsid-1} \\\\?\\pci#ven_10de&dev_1#1"},
      {"Vendor H.264 Encoder MFT", true, "VEN_10DE", "{clsid-1} \\\\?\\pci#ven_10de&dev_2#2"},
  };
  table t;
  t.failures.Mark(setAsideKey(cs[0]));
  EXPECT_THAT(EncoderOrder(cs, false, "auto", t.failures), ElementsAre(1u));
  // Without a device the name is the key.
  EXPECT_EQ(setAsideKey({"Only a name", true, "", ""}), "Only a name");
}

TEST(SelectEncoder, FirstThatOpens) {
  auto log = std::make_shared<fakeEncoderLog>();
  const auto cs = abcd();
  table t;
  std::vector<std::string> tried;
  auto open = [&](std::size_t i) -> base::Result<std::unique_ptr<Encoder>> {
    tried.push_back(cs[i].Name);
    if (cs[i].Name == "A" || cs[i].Name == "C") return base::Fail(base::NewError("refused"));
    return std::make_unique<FakeH264>(log, fakeScript{}, cs[i].Name, cs[i].Hardware);
  };
  auto enc = SelectEncoder(cs, false, "auto", open, t.failures);
  ASSERT_TRUE(enc);
  EXPECT_EQ(dynamic_cast<EncoderInfo&>(**enc).Name(), "B");
  EXPECT_THAT(tried, ElementsAre("A", "C", "B"));
  // Both hardware encoders are set aside although a software one worked.
  EXPECT_TRUE(t.failures.SetAsideNow("A@1"));
  EXPECT_TRUE(t.failures.SetAsideNow("C@2"));
  (*enc)->Close();
}

TEST(SelectEncoder, Failures) {
  table t;
  const auto cs = abcd();
  auto fail = [&](std::size_t i) -> base::Result<std::unique_ptr<Encoder>> {
    return base::Fail(base::NewError(cs[i].Name == "A" ? "ActivateObject: E_FAIL" : "no output type"));
  };
  auto none = SelectEncoder(cs, false, "hardware", fail, t.failures);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no H.264 encoder worked (A: ActivateObject: E_FAIL; C: no output type)");
  EXPECT_TRUE(t.failures.SetAsideNow("A@1"));
  // Now both are set aside: nothing to try.
  auto empty = SelectEncoder(cs, false, "hardware", fail, t.failures);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no H.264 encoder to try");
}

// A platform with scripted enumerations; opening gives fake encoders.
struct fakePlatform final : h264Platform {
  base::Error start;
  base::Result<std::vector<EncoderCandidate>> hardware = std::vector<EncoderCandidate>{};
  base::Result<std::vector<EncoderCandidate>> software = std::vector<EncoderCandidate>{};
  std::vector<std::string> calls;
  std::vector<EncoderCandidate> all;
  std::shared_ptr<fakeEncoderLog> log = std::make_shared<fakeEncoderLog>();

  base::Error Start() override {
    calls.push_back("start");
    return start;
  }
  base::Result<std::vector<EncoderCandidate>> Enumerate(bool hw) override {
    calls.push_back(hw ? "enumerate hardware" : "enumerate software");
    auto& r = hw ? hardware : software;
    if (r) all.insert(all.end(), r->begin(), r->end());
    return r;
  }
  base::Result<std::unique_ptr<Encoder>> Open(std::size_t i, const EncoderRequest& req) override {
    calls.push_back(fmt::format("open {} {}x{}", all.at(i).Name, req.Width, req.Height));
    return std::make_unique<FakeH264>(log, fakeScript{}, all[i].Name, all[i].Hardware);
  }
};

std::string nameOf(const std::unique_ptr<Encoder>& e) { return dynamic_cast<EncoderInfo&>(*e).Name(); }

TEST(NewVideoEncoder, EnumeratesUnderThePolicy) {
  const EncoderRequest req{.Width = 1280, .Height = 720, .FPS = 30, .Bitrate = 2'000'000};
  {
    table t;
    fakePlatform p;
    p.hardware = std::vector<EncoderCandidate>{{"GPU", false, "VEN_1", "G@1"}};
    p.software = std::vector<EncoderCandidate>{{"SW", false, "", ""}};
    auto enc = newVideoEncoderWith(p, req, "auto", t.failures);
    ASSERT_TRUE(enc);
    EXPECT_EQ(nameOf(*enc), "GPU");
    EXPECT_THAT(p.calls, ElementsAre("start", "enumerate hardware", "enumerate software", "open GPU 1280x720"));
  }
  {
    // Software policy or no hardware: hardware is not even enumerated.
    for (auto [policy, noHardware] : {std::pair{"software", false}, {"auto", true}}) {
      table t;
      fakePlatform p;
      p.software = std::vector<EncoderCandidate>{{"SW", false, "", ""}};
      EncoderRequest r = req;
      r.NoHardware = noHardware;
      auto enc = newVideoEncoderWith(p, r, policy, t.failures);
      ASSERT_TRUE(enc);
      EXPECT_THAT(p.calls, ElementsAre("start", "enumerate software", "open SW 1280x720")) << policy;
    }
  }
}

TEST(NewVideoEncoder, Failures) {
  {
    // No size: the platform is not touched.
    table t;
    fakePlatform p;
    auto enc = newVideoEncoderWith(p, {.Width = 0, .Height = 720}, "auto", t.failures);
    EXPECT_EQ(enc.error().Text(), "encoder needs a size");
    EXPECT_TRUE(p.calls.empty());
  }
  {
    table t;
    fakePlatform p;
    p.start = base::NewError("MFStartup: E_FAIL");
    auto enc = newVideoEncoderWith(p, {.Width = 64, .Height = 64}, "auto", t.failures);
    EXPECT_EQ(enc.error(), p.start);
  }
  {
    table t;
    fakePlatform p;
    p.software = base::Fail(base::NewError("MFTEnumEx: E_FAIL"));
    auto enc = newVideoEncoderWith(p, {.Width = 64, .Height = 64}, "auto", t.failures);
    EXPECT_EQ(enc.error().Text(), "MFTEnumEx: E_FAIL");
  }
  {
    // The hardware policy with no hardware encoder at all.
    table t;
    fakePlatform p;
    p.software = std::vector<EncoderCandidate>{{"SW", false, "", ""}};
    auto enc = newVideoEncoderWith(p, {.Width = 64, .Height = 64}, "hardware", t.failures);
    EXPECT_EQ(enc.error().Text(), "no H.264 encoder to try");
  }
}

// A driver whose hardware transforms cannot be listed must not cost the
// software encoder.
TEST(NewVideoEncoder, FailedHardwareEnumerationLeavesSoftware) {
  table t;
  fakePlatform p;
  p.hardware = base::Fail(base::NewError("MFTEnumEx: E_UNEXPECTED"));
  p.software = std::vector<EncoderCandidate>{{"SW", false, "", ""}};
  auto enc = newVideoEncoderWith(p, {.Width = 64, .Height = 64}, "auto", t.failures);
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ(nameOf(*enc), "SW");
  // With only hardware allowed, the enumeration's error says why there is none.
  fakePlatform q;
  q.hardware = base::Fail(base::NewError("MFTEnumEx: E_UNEXPECTED"));
  auto hw = newVideoEncoderWith(q, {.Width = 64, .Height = 64}, "hardware", t.failures);
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().Text(), "MFTEnumEx: E_UNEXPECTED");
}

}  // namespace
}  // namespace fernlight::screen
