#include "internal/screen/h264/h264_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/screen/fake_picture.h"
#include "internal/screen/h264/fake_transform.h"
#include "internal/screen/pixels/nv12.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using bytes = std::vector<std::uint8_t>;

std::vector<bytes> units(const bytes& data) {
  std::vector<bytes> out;
  forEachNAL(data, [&](std::span<const std::uint8_t> u) { out.emplace_back(u.begin(), u.end()); });
  return out;
}

TEST(AnnexB, WalksTheUnitsBehindStartCodes) {
  struct {
    const char* name;
    bytes data;
    std::vector<bytes> want;
  } cases[] = {
      {"three- and four-byte start codes", {0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42}, {{0x09, 0x10}, {0x67, 0x42}}},
      {"bytes before the first start code", {0x55, 0x66, 0, 0, 1, 0x41, 0x01}, {{0x41, 0x01}}},
      {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x68, 0xCE}, {{0x68, 0xCE}}},
      {"trailing zeros belong to the last unit", {0, 0, 1, 0x65, 0x88, 0, 0}, {{0x65, 0x88, 0, 0}}},
      {"no start code", {0x65, 0x88, 0x01}, {}},
      {"a start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"too short", {0, 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units(c.data), c.want) << c.name;
}

const bytes kSPS = {0x67, 0x42, 0xC0, 0x1F};
const bytes kPPS = {0x68, 0xCE, 0x3C};
bytes annexB(std::initializer_list<bytes> us) {
  bytes out;
  for (const bytes& u : us) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(AnnexB, KeyFramesGetTheRememberedParameterSets) {
  parameterSets ps;
  const bytes idr = annexB({{0x65, 0x88, 0x84}});
  // An IDR slice before any parameter sets stays as it is.
  EXPECT_EQ(ps.fixKeyframe(idr, false), (EncodeOutput{idr, true}));
  // SPS, PPS and IDR: unchanged, remembered.
  const bytes full = annexB({kSPS, kPPS, {0x65, 0x88, 0x84}});
  EXPECT_EQ(ps.fixKeyframe(full, false), (EncodeOutput{full, true}));
  EXPECT_EQ(ps.sps, kSPS);
  EXPECT_EQ(ps.pps, kPPS);
  // A later IDR slice alone gets both in front.
  EXPECT_EQ(ps.fixKeyframe(idr, false).Data, annexB({kSPS, kPPS, {0x65, 0x88, 0x84}}));
  // A clean point without an IDR slice is returned unchanged as a key.
  const bytes delta = annexB({{0x41, 0x9A}});
  EXPECT_EQ(ps.fixKeyframe(delta, true), (EncodeOutput{delta, true}));
  EXPECT_EQ(ps.fixKeyframe(delta, false), (EncodeOutput{delta, false}));
  // New parameter sets replace the old ones.
  const bytes sps2 = {0x67, 0x64};
  ps.fixKeyframe(annexB({sps2, {0x41}}), false);
  EXPECT_EQ(ps.sps, sps2);
}

struct rig {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeTransform::record> rec = std::make_shared<fakeTransform::record>();
  base::Result<std::unique_ptr<H264Encoder>> open(fakeTransformScript s, h264Options o = {}) {
    if (o.width == 0) o.width = 64;
    if (o.height == 0) o.height = 48;
    if (o.name.empty()) o.name = "Fake H.264 Encoder";
    o.timing = fakePumpTiming(clock);
    return H264Encoder::Open(std::make_unique<fakeTransform>(std::move(s), rec, clock), std::move(o));
  }
  std::vector<std::string> calls() { return std::exchange(rec->calls, {}); }
  std::vector<std::string> settings() {
    std::vector<std::string> out;
    for (const auto& c : rec->calls)
      if (c.starts_with("SetValue")) out.push_back(c);
    return out;
  }
};

TEST(H264Open, SizeDefaultsAndCodecSettings) {
  struct {
    const char* name;
    h264Options opt;
    fakeTransformScript script;
    std::vector<std::string> want;
  } cases[] = {
      {"software at the defaults",
       {.width = 1279, .height = 719},
       {},
       {"SetValue LowLatencyMode true", "SetValue CommonRealTime true", "SetValue BPictureCount 0",
        "SetValue RateControlMode 0", "SetValue MeanBitRate 4000000", "SetValue GOPSize 60",
        "SetValue QualityVsSpeed 33"}},
      {"hardware takes peak-constrained VBR with a maximum",
       {.hardware = true, .width = 64, .height = 48, .fps = 60, .bitrate = 4'000'000, .preset = "quality"},
       {},
       {"SetValue LowLatencyMode true", "SetValue CommonRealTime true", "SetValue BPictureCount 0",
        "SetValue RateControlMode 1", "SetValue MaxBitRate 6000000", "SetValue MeanBitRate 4000000",
        "SetValue GOPSize 120", "SetValue QualityVsSpeed 66"}},
      {"hardware that refuses VBR gets CBR and no maximum",
       {.hardware = true, .width = 64, .height = 48, .fps = 30, .bitrate = 4'000'000, .preset = "speed"},
       {.refused = {codecProperty::RateControlMode}},
       {"SetValue LowLatencyMode true", "SetValue CommonRealTime true", "SetValue BPictureCount 0",
        "SetValue RateControlMode 1", "SetValue RateControlMode 0", "SetValue MeanBitRate 4000000",
        "SetValue GOPSize 60", "SetValue QualityVsSpeed 0"}},
      {"a preset not in the table is balanced", {.width = 64, .height = 48, .preset = "sharp"}, {}, {}},
      {"no codec API: nothing set", {.width = 64, .height = 48}, {.codecAPI = false}, {}},
  };
  for (auto& c : cases) {
    rig r;
    auto enc = r.open(c.script, c.opt);
    ASSERT_TRUE(enc) << c.name << ": " << enc.error().Text();
    if (std::string(c.name).starts_with("a preset")) {
      EXPECT_THAT(r.settings(), Contains("SetValue QualityVsSpeed 33")) << c.name;
      continue;
    }
    EXPECT_EQ(r.settings(), c.want) << c.name;
  }
  rig r;
  auto enc = r.open({}, {.width = 1279, .height = 719});
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)->Width(), 1280);
  EXPECT_EQ((*enc)->Height(), 720);
  EXPECT_EQ((*enc)->FPS(), 30);
  EXPECT_EQ((*enc)->Bitrate(), 4'000'000);
  EXPECT_EQ((*enc)->PictureBytes(), 1'382'400u);
  EXPECT_TRUE((*enc)->ForceKeySupported());
  EXPECT_FALSE((*enc)->Async());
  EXPECT_THAT(r.rec->calls, Contains("SetOutputType H264 1280x720 30fps 4000000"));
  EXPECT_THAT(r.rec->calls, Contains("SetInputType NV12 1280x720 30fps"));
}

TEST(H264Open, OrderOfTheSteps) {
  rig r;
  auto enc = r.open({.codecAPI = false});
  ASSERT_TRUE(enc);
  EXPECT_THAT(r.calls(), ElementsAre("GetAttributes", "SetUINT32 MF_LOW_LATENCY 1", "attributes released",
                                     "QueryInterface ICodecAPI", "SetOutputType H264 64x48 30fps 4000000",
                                     "SetInputType NV12 64x48 30fps", "GetOutputStreamInfo", "message BeginStreaming",
                                     "message StartOfStream"));
}

TEST(H264Open, Failures) {
  struct {
    const char* name;
    fakeTransformScript script;
    bool hardware;
    std::string want;  // empty: opens
  } cases[] = {
      {"software without attributes opens as synchronous", {.async = true, .attributes = false}, false, ""},
      {"hardware without attributes",
       {.attributes = false},
       true,
       "a hardware encoder without attributes cannot be unlocked"},
      {"unlock refused",
       {.async = true, .refuseUnlock = true},
       false,
       "MF_TRANSFORM_ASYNC_UNLOCK: fake transform failed"},
      {"asynchronous without events",
       {.async = true, .events = false},
       false,
       "an asynchronous encoder without events: fake transform failed"},
      {"output type refused", {.failOutputType = true}, false, "fake transform failed"},
      {"input type refused", {.failInputType = true}, false, "fake transform failed"},
      {"start of stream ignored when synchronous", {.failStartOfStream = true}, false, ""},
      {"start of stream counts when asynchronous",
       {.async = true, .failStartOfStream = true},
       false,
       "start of stream: fake transform failed"},
      {"asynchronous, nothing back",
       {.async = true, .silent = true},
       false,
       "the encoder gave nothing back for its test pictures"},
      {"asynchronous, no parameter sets",
       {.async = true, .parameterSetsWithKey = false},
       false,
       "the encoder's test output has no parameter sets"},
      {"asynchronous, a failing event",
       {.async = true, .failEventAt = 1},
       false,
       "test picture: fake transform failed"},
  };
  for (auto& c : cases) {
    rig r;
    auto enc = r.open(c.script, {.hardware = c.hardware});
    if (c.want.empty()) {
      EXPECT_TRUE(enc) << c.name << ": " << enc.error().Text();
      if (!c.script.attributes) {
        EXPECT_THAT(r.rec->calls, Not(Contains("SetUINT32 MF_LOW_LATENCY 1"))) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(enc) << c.name;
    EXPECT_EQ(enc.error().Text(), c.want) << c.name;
    EXPECT_TRUE(r.rec->released) << c.name;
    EXPECT_EQ(r.rec->calls.back(), "Release") << c.name;
  }
}

TEST(H264Open, IsSupportedOtherThanOKLeavesForcingOff) {
  rig r;
  auto enc = r.open({.forceKeySupported = false});
  ASSERT_TRUE(enc);
  EXPECT_FALSE((*enc)->ForceKeySupported());
}

TEST(H264Open, AsynchronousSelfTestPassesOnAParameterSetAndRestarts) {
  rig r;
  auto enc = r.open({.async = true});
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_TRUE((*enc)->Async());
  auto calls = r.calls();
  // The test picture was forced as a key, then the encoder flushed and started again.
  const auto at = std::find(calls.begin(), calls.end(), "ProcessInput 0 333333");
  ASSERT_NE(at, calls.end());
  EXPECT_THAT(std::vector<std::string>(calls.begin(), at), Contains("SetValue ForceKeyFrame 1"));
  EXPECT_THAT(std::vector<std::string>(at, calls.end()), Contains("message Flush"));
  EXPECT_EQ(r.rec->times.size(), 1u);
  EXPECT_EQ(r.rec->lastPicture, bytes((*enc)->PictureBytes(), 128));
  EXPECT_EQ((*enc)->Parameters().sps, (bytes{0x67, 0x42}));
  // The test picture counts for the time stamps; the first frame is converted whole.
  FakePicture p(64, 48);
  p.Fill(0, 0, 0);
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
  EXPECT_EQ(r.rec->times.back(), (std::pair<std::int64_t, std::int64_t>{333'333, 333'333}));
  bytes want(NV12Size(64, 48));
  BGRAToNV12Rows(p.Px, p.Stride, 64, 48, want, 0, 48);
  EXPECT_EQ(r.rec->lastPicture, want);
}

TEST(H264Encode, SizesAndTimeStamps) {
  rig r;
  auto enc = r.open({}, {.width = 1280, .height = 720});
  ASSERT_TRUE(enc);
  for (auto [w, h] : {std::pair{1279, 720}, {1280, 719}, {1280, 720}, {1279, 719}}) {
    FakePicture p(w, h);
    EXPECT_TRUE((*enc)->Encode(p.AsFrame(), false)) << w << "x" << h;
  }
  FakePicture bad(1278, 720);
  auto res = (*enc)->Encode(bad.AsFrame(), false);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "frame 1278x720 does not match the encoder's 1280x720");
  using ts = std::pair<std::int64_t, std::int64_t>;
  EXPECT_THAT(r.rec->times,
              ElementsAre(ts{0, 333'333}, ts{333'333, 333'333}, ts{666'666, 333'333}, ts{1'000'000, 333'333}));
}

TEST(H264Encode, OnlyChangedRowsAreConvertedAgain) {
  rig r;
  auto enc = r.open({}, {.width = 64, .height = 48});
  ASSERT_TRUE(enc);
  std::mt19937 rng(7);
  FakePicture p(64, 48);
  p.Noise(rng);
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
  const bytes first = r.rec->lastPicture;
  // Rows outside the dirty rectangle (and its margin) change in the source but
  // must not be converted again.
  FakePicture q = p;
  q.Noise(rng);
  Frame f = q.AsFrame();
  f.Dirty = {{0, 20, 64, 22}};
  ASSERT_TRUE((*enc)->Encode(f, false));
  bytes want = first;
  BGRAToNV12Rows(q.Px, q.Stride, 64, 48, want, 19, 23);
  EXPECT_EQ(r.rec->lastPicture, want);
}

TEST(H264Encode, KeyRequests) {
  FakePicture p(64, 48);
  {
    // Forced through the codec API: no flush.
    rig r;
    auto enc = r.open({.keyOnStart = false});
    ASSERT_TRUE(enc);
    r.calls();
    auto out = (*enc)->Encode(p.AsFrame(), true);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Key);
    EXPECT_THAT(r.calls(), ElementsAre("SetValue ForceKeyFrame 1", "ProcessInput 0 333333", "ProcessOutput 3072"));
  }
  {
    // Synchronous without forcing: flushed and started again before the picture.
    rig r;
    auto enc = r.open({.forceKeySupported = false, .keyOnStart = true});
    ASSERT_TRUE(enc);
    r.calls();
    ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
    auto out = (*enc)->Encode(p.AsFrame(), true);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Key);
    EXPECT_THAT(r.calls(), ElementsAre("ProcessInput 0 333333", "ProcessOutput 3072", "message Flush",
                                       "message StartOfStream", "ProcessInput 333333 333333", "ProcessOutput 3072"));
  }
  {
    // Forcing refused: restart instead.
    rig r;
    auto enc = r.open({.refused = {codecProperty::ForceKeyFrame}});
    ASSERT_TRUE(enc);
    r.calls();
    ASSERT_TRUE((*enc)->Encode(p.AsFrame(), true));
    EXPECT_THAT(r.calls(), ElementsAre("SetValue ForceKeyFrame 1", "message Flush", "message StartOfStream",
                                       "ProcessInput 0 333333", "ProcessOutput 3072"));
  }
}

TEST(H264Encode, RepeatsOfTheLastPicture) {
  rig r;
  auto enc = r.open({.keyOnStart = false});
  ASSERT_TRUE(enc);
  auto none = (*enc)->EncodeLast();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Data.empty());
  ASSERT_TRUE((*enc)->EncodeLastKey());
  EXPECT_TRUE(r.rec->times.empty());
  FakePicture p(64, 48);
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
  const bytes pic = r.rec->lastPicture;
  auto again = (*enc)->EncodeLast();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Key);
  auto key = (*enc)->EncodeLastKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Key);
  EXPECT_EQ(r.rec->lastPicture, pic);
  EXPECT_EQ(r.rec->times.size(), 3u);
}

TEST(H264Encode, LateOutputsAndStreamChanges) {
  FakePicture p(64, 48);
  {
    // Two pictures late: empty results first, then the first picture's output.
    rig r;
    auto enc = r.open({.lag = 2});
    ASSERT_TRUE(enc);
    EXPECT_TRUE((*enc)->Encode(p.AsFrame(), false)->Data.empty());
    EXPECT_TRUE((*enc)->Encode(p.AsFrame(), false)->Data.empty());
    auto out = (*enc)->Encode(p.AsFrame(), false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Data.back(), 1);  // the first input's picture
  }
  {
    // A stream change: the new stream info is used and the picture still comes.
    rig r;
    auto enc = r.open({.streamChangeAt = 1, .streamChanges = 3, .changedInfo = {.provides = true}});
    ASSERT_TRUE(enc);
    r.calls();
    auto out = (*enc)->Encode(p.AsFrame(), false);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->Data.empty());
    EXPECT_THAT(r.calls(), ElementsAre("ProcessInput 0 333333", "ProcessOutput 3072", "ProcessOutput provides",
                                       "ProcessOutput provides", "ProcessOutput provides"));
  }
  {
    // A transform that never settles gives nothing for the picture.
    rig r;
    auto enc = r.open({.streamChangeAt = 1, .streamChanges = 1000});
    ASSERT_TRUE(enc);
    auto out = (*enc)->Encode(p.AsFrame(), false);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Data.empty());
  }
}

TEST(H264Encode, SynchronousFailuresLeaveTheEncoderOpen) {
  FakePicture p(64, 48);
  struct {
    const char* name;
    fakeTransformScript script;
    std::string want;
  } cases[] = {
      {"ProcessInput refused", {.failInputAt = 2}, "ProcessInput: fake transform failed"},
      {"not accepting", {.notAcceptingAt = 2}, "ProcessInput: fake transform failed"},
      {"ProcessOutput failed", {.failOutputAt = 2}, "fake transform failed"},
  };
  for (auto& c : cases) {
    rig r;
    auto enc = r.open(c.script);
    ASSERT_TRUE(enc);
    ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false)) << c.name;
    auto res = (*enc)->Encode(p.AsFrame(), false);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), c.want) << c.name;
    EXPECT_TRUE((*enc)->Encode(p.AsFrame(), false)) << c.name;
  }
}

TEST(H264Async, DelayedAndReorderedEventsComeBackInOrderOfArrival) {
  rig r;
  auto enc = r.open({.async = true, .outputDelay = 40ms, .reorder = true});
  ASSERT_TRUE(enc) << enc.error().Text();
  FakePicture p(64, 48);
  // Outputs arrive 40 ms (odd pictures 81 ms) after their input, so some come
  // later than the 50 ms a call waits: each call returns the oldest arrival.
  std::vector<int> got;
  for (int i = 0; i < 12; ++i) {
    auto out = (*enc)->Encode(p.AsFrame(), i == 0);
    ASSERT_TRUE(out) << i << ": " << out.error().Text();
    if (!out->Data.empty()) got.push_back(out->Data.back());
  }
  ASSERT_GE(got.size(), 6u);
  // Every picture given came back once, none twice.
  std::vector<int> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // The reordered arrivals are returned as they came, not as they were fed.
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
}

// An output later than the call's wait stays in the transform until looked
// for: on a still screen no further picture would bring it out.
TEST(H264Async, AnOutputLaterThanTheWaitIsTakenWithoutFeeding) {
  rig r;
  auto enc = r.open({.async = true, .outputDelay = 80ms});
  ASSERT_TRUE(enc) << enc.error().Text();
  FakePicture p(64, 48);
  auto first = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Data.empty());
  auto none = (*enc)->TakeLate();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  r.clock->Advance(40ms);
  const auto inputs = r.rec->times.size();
  auto late = (*enc)->TakeLate();
  ASSERT_TRUE(late) << late.error().Text();
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ((*late)[0].Data.back(), inputs);  // the picture fed last
  EXPECT_EQ(r.rec->times.size(), inputs);     // nothing fed for it
  EXPECT_TRUE((*enc)->TakeLate()->empty());
  (*enc)->Close();
  EXPECT_EQ((*enc)->TakeLate().error().Text(), "encoder closed");
}

TEST(H264Async, NoInputRequestWithinTheWait) {
  rig r;
  auto enc = r.open({.async = true});
  ASSERT_TRUE(enc);
  FakePicture p(64, 48);
  ASSERT_FALSE((*enc)->Encode(p.AsFrame(), false)->Data.empty());
  // From now on need-input events come only after 150 ms.
  rig slow;
  auto late = slow.open({.async = true, .needInputDelay = 150ms});
  ASSERT_TRUE(late) << late.error().Text();
  const auto before = slow.rec->times.size();
  const auto t0 = slow.clock->Monotonic();
  auto out = (*late)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Data.empty());
  EXPECT_EQ(slow.rec->times.size(), before);  // not fed
  EXPECT_GE(slow.clock->Monotonic() - t0, 100ms);
  EXPECT_LT(slow.clock->Monotonic() - t0, 102ms);
}

TEST(H264Async, NotAcceptingDropsThePictureWithoutError) {
  rig r;
  auto enc = r.open({.async = true, .notAcceptingAt = 2});
  ASSERT_TRUE(enc);
  FakePicture p(64, 48);
  auto out = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->Data.empty());
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
}

TEST(H264Async, TwoStreamChangesInARowGiveNothingForNow) {
  rig r;
  auto enc = r.open({.async = true, .streamChangeAt = 2, .streamChanges = 2, .changedInfo = {.size = 8192}});
  ASSERT_TRUE(enc) << enc.error().Text();
  FakePicture p(64, 48);
  auto out = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->Data.empty());
  // The picture that waited comes with the next output event.
  auto next = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Data.back(), 2);
  EXPECT_EQ(r.rec->calls.back(), "ProcessOutput 8192");
}

TEST(H264Async, FailuresMidwayAreReturned) {
  FakePicture p(64, 48);
  struct {
    const char* name;
    fakeTransformScript script;
    std::string want;
  } cases[] = {
      {"GetEvent fails", {.async = true, .failEventAt = 12}, "fake transform failed"},
      {"an event with a failure status",
       {.async = true, .failedStatusAt = 5},
       "encoder event 601 failed: fake transform failed"},
      {"ProcessOutput fails", {.async = true, .failOutputAt = 3}, "fake transform failed"},
      {"ProcessInput fails", {.async = true, .failInputAt = 3}, "ProcessInput: fake transform failed"},
  };
  for (auto& c : cases) {
    rig r;
    auto enc = r.open(c.script);
    ASSERT_TRUE(enc) << c.name << ": " << enc.error().Text();
    base::Error err;
    for (int i = 0; i < 6 && !err; ++i) {
      auto res = (*enc)->Encode(p.AsFrame(), false);
      if (!res) err = res.error();
    }
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_FALSE(r.rec->released) << c.name;
  }
}

TEST(H264Async, KeyWithoutForcingFeedsUntilAKeyPicture) {
  FakePicture p(64, 48);
  {
    rig r;
    // The self test takes pictures 1 to 5 (5 is a key), the request 6 to 10.
    auto enc = r.open({.async = true, .forceKeySupported = false, .keyEvery = 5, .keyOnStart = false});
    ASSERT_TRUE(enc) << enc.error().Text();
    EXPECT_EQ(r.rec->times.size(), 5u);
    auto out = (*enc)->Encode(p.AsFrame(), true);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Key);
    EXPECT_EQ(out->Data.back(), 10);
    EXPECT_EQ(r.rec->times.size(), 10u);
  }
  {
    rig r;
    // Only the very first picture is a key.
    auto enc = r.open({.async = true, .forceKeySupported = false, .keyAfterFlush = false});
    ASSERT_TRUE(enc);
    auto out = (*enc)->Encode(p.AsFrame(), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "no keyframe from Fake H.264 Encoder after 120 pictures");
  }
}

TEST(H264Settings, BitrateAndPreset) {
  {
    rig r;
    auto enc = r.open({}, {.hardware = true});
    ASSERT_TRUE(enc);
    r.calls();
    EXPECT_TRUE((*enc)->SetBitrate(5'000'001));
    EXPECT_EQ((*enc)->Bitrate(), 5'000'001);
    EXPECT_FALSE((*enc)->SetBitrate(0));
    EXPECT_EQ((*enc)->Bitrate(), 5'000'001);
    (*enc)->TunePreset(ProfileOf("quality"));
    EXPECT_THAT(r.calls(), ElementsAre("SetValue MaxBitRate 7500001", "SetValue MeanBitRate 5000001",
                                       "SetValue QualityVsSpeed 66"));
  }
  {
    // A transform that refuses a mean above its peak: going up the peak moves
    // first, going down the mean, so neither step asks for one.
    rig r;
    auto enc = r.open({.strictPeak = true}, {.hardware = true, .bitrate = 4'000'000});
    ASSERT_TRUE(enc);
    r.calls();
    EXPECT_TRUE((*enc)->SetBitrate(12'000'000));
    EXPECT_EQ((*enc)->Bitrate(), 12'000'000);
    EXPECT_TRUE((*enc)->SetBitrate(1'000'000));
    EXPECT_EQ((*enc)->Bitrate(), 1'000'000);
    EXPECT_THAT(r.calls(), ElementsAre("SetValue MaxBitRate 18000000", "SetValue MeanBitRate 12000000",
                                       "SetValue MeanBitRate 1000000", "SetValue MaxBitRate 1500000"));
  }
  {
    rig r;
    auto enc = r.open({}, {});
    ASSERT_TRUE(enc);
    r.calls();
    EXPECT_TRUE((*enc)->SetBitrate(2'000'000));
    EXPECT_THAT(r.calls(), ElementsAre("SetValue MeanBitRate 2000000"));
  }
  {
    rig r;
    auto enc = r.open({.codecAPI = false});
    ASSERT_TRUE(enc);
    EXPECT_FALSE((*enc)->SetBitrate(2'000'000));
    EXPECT_EQ((*enc)->Bitrate(), 4'000'000);
  }
}

TEST(H264Close, OnceAndThenEncodingFails) {
  rig r;
  auto enc = r.open({});
  ASSERT_TRUE(enc);
  r.calls();
  (*enc)->Close();
  EXPECT_THAT(r.calls(), ElementsAre("message EndOfStream", "message EndStreaming", "Release"));
  (*enc)->Close();
  EXPECT_TRUE(r.calls().empty());
  FakePicture p(64, 48);
  EXPECT_EQ((*enc)->Encode(p.AsFrame(), false).error().Text(), "encoder closed");
  EXPECT_EQ((*enc)->EncodeLast().error().Text(), "encoder closed");
  EXPECT_EQ((*enc)->EncodeLastKey().error().Text(), "encoder closed");
  EXPECT_FALSE((*enc)->SetBitrate(1'000'000));
}

}  // namespace
}  // namespace fernlight::screen
