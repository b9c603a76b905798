#include "internal/screen/h264/h264_transform_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/screen/h264/fake_mft_windows.h"
#include "internal/screen/fake_picture.h"
#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/pixels/nv12.h"
#include "internal/screen/stream/streamer.h"

namespace fernlight::screen {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MediaFoundation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(startMF()) << startMF().Text(); }

  base::Result<std::unique_ptr<H264Encoder>> open(fakeMFTScript s, h264Options o = {}) {
    if (o.width == 0) o.width = 320;
    if (o.height == 0) o.height = 240;
    if (o.name.empty()) o.name = "Fake MFT";
    return H264Encoder::Open(newMFTransform(newFakeMFT(s, log)), std::move(o));
  }
  std::vector<std::string> calls() { return std::exchange(log->calls, {}); }

  std::shared_ptr<fakeMFTLog> log = std::make_shared<fakeMFTLog>();
};

TEST_F(MediaFoundation, StartsOnceWithTheSameAnswer) {
  EXPECT_FALSE(startMF());
  EXPECT_FALSE(startMF());
  EXPECT_NE(mfLibrary().createSample, nullptr);
}

TEST_F(MediaFoundation, SynchronousEncoderThroughCOM) {
  auto enc = open({}, {.hardware = true, .width = 319, .height = 239, .fps = 30, .bitrate = 2'000'000});
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_FALSE((*enc)->Async());
  EXPECT_EQ(log->outputFrameSize, (UINT64{320} << 32) | 240);
  EXPECT_EQ(log->inputFrameSize, (UINT64{320} << 32) | 240);
  EXPECT_EQ(log->frameRate, (UINT64{30} << 32) | 1);
  EXPECT_EQ(log->profile, 66u);
  EXPECT_EQ(log->inputStride, 320u);
  EXPECT_EQ(log->values["RateControlMode"], 1u);
  EXPECT_EQ(log->values["MaxBitRate"], 3'000'000u);
  EXPECT_EQ(log->values["MeanBitRate"], 2'000'000u);
  EXPECT_EQ(log->values["GOPSize"], 60u);
  EXPECT_EQ(log->values["LowLatencyMode"], 1u);
  EXPECT_THAT(calls(),
              ElementsAre("SetValue LowLatencyMode 1", "SetValue RealTime 1", "SetValue BPictureCount 0",
                          "SetValue RateControlMode 1", "SetValue MaxBitRate 3000000", "SetValue MeanBitRate 2000000",
                          "SetValue GOPSize 60", "SetValue QualityVsSpeed 33", "SetOutputType H264",
                          "SetInputType NV12", "message begin streaming", "message start of stream"));

  FakePicture p(320, 240);
  p.Fill(10, 200, 30);
  // The first picture is a key with its parameter sets.
  auto first = (*enc)->Encode(p.AsFrame(), true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Key);
  EXPECT_EQ((*enc)->Parameters().sps, (std::vector<std::uint8_t>{0x67, 0x42}));
  EXPECT_EQ(log->inputBytes, NV12Size(320, 240));
  auto delta = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->Key);
  EXPECT_EQ(delta->Data.back(), 2);

  // A bit rate change mid-stream, then a forced key: the IDR picture gets the
  // remembered parameter sets in front.
  calls();
  EXPECT_TRUE((*enc)->SetBitrate(1'000'000));
  EXPECT_EQ(log->values["MeanBitRate"], 1'000'000u);
  EXPECT_EQ(log->values["MaxBitRate"], 1'500'000u);
  auto key = (*enc)->Encode(p.AsFrame(), true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Key);
  const std::vector<std::uint8_t> head = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  ASSERT_GT(key->Data.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), key->Data.begin()));
  EXPECT_THAT(calls(),
              ElementsAre("SetValue MeanBitRate 1000000", "SetValue MaxBitRate 1500000", "SetValue ForceKeyFrame 1"));
  using ts = std::pair<std::int64_t, std::int64_t>;
  EXPECT_THAT(log->times, ElementsAre(ts{0, 333'333}, ts{333'333, 333'333}, ts{666'666, 333'333}));

  // Closing ends the stream and lets the transform go.
  (*enc)->Close();
  EXPECT_THAT(calls(), ElementsAre("message end of stream", "message end streaming"));
  EXPECT_TRUE(log->destroyed);
}

TEST_F(MediaFoundation, SynchronousWithoutForcingRestarts) {
  auto enc = open({.forceKey = false});
  ASSERT_TRUE(enc);
  EXPECT_FALSE((*enc)->ForceKeySupported());
  FakePicture p(320, 240);
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
  calls();
  auto key = (*enc)->Encode(p.AsFrame(), true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Key);
  EXPECT_THAT(calls(), ElementsAre("message flush", "message start of stream"));
}

TEST_F(MediaFoundation, AsynchronousEncoderThroughEvents) {
  auto enc = open({.async = true, .provides = true});
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_TRUE((*enc)->Async());
  // The self test's picture, a key, was fed once and the encoder restarted.
  EXPECT_EQ(log->times.size(), 1u);
  EXPECT_THAT(log->calls, Contains("message flush"));
  FakePicture p(320, 240);
  for (int i = 0; i < 3; ++i) {
    auto out = (*enc)->Encode(p.AsFrame(), i == 0);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->Data.back(), i + 2);
    EXPECT_EQ(out->Key, i == 0);
  }
  EXPECT_TRUE((*enc)->SetBitrate(3'000'000));
  auto after = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Data.back(), 5);
  calls();
  (*enc)->Close();
  // An asynchronous transform is shut down before it is let go.
  EXPECT_THAT(calls(), ElementsAre("message end of stream", "message end streaming", "Shutdown"));
  EXPECT_TRUE(log->destroyed);
}

// A stream change: the type the transform offers now is set, and the picture
// follows; a transform that refuses the type it offered fails the picture.
TEST_F(MediaFoundation, StreamChangeSetsTheOfferedType) {
  auto enc = open({.streamChangeAt = 2});
  ASSERT_TRUE(enc) << enc.error().Text();
  FakePicture p(320, 240);
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), true));
  calls();
  auto out = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Data.back(), 2);
  EXPECT_THAT(calls(), ElementsAre("GetOutputAvailableType", "SetOutputType H264"));

  auto refused = open({.streamChangeAt = 1, .refuseNewType = true});
  ASSERT_TRUE(refused);
  auto failed = (*refused)->Encode(p.AsFrame(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "SetOutputType after a stream change: HRESULT 0xC00D36B4");
}

TEST_F(MediaFoundation, BooleanCodecValuesAreSentAsGiven) {
  auto t = newMFTransform(newFakeMFT({}, log));
  ASSERT_TRUE(t->OpenCodecAPI());
  EXPECT_TRUE(t->SetCodec(codecProperty::LowLatencyMode, variantType::Bool, 0));
  EXPECT_EQ(log->values["LowLatencyMode"], 0u);
  EXPECT_TRUE(t->SetCodec(codecProperty::LowLatencyMode, variantType::Bool, 1));
  EXPECT_EQ(log->values["LowLatencyMode"], 1u);
  t->Release();
  EXPECT_TRUE(log->destroyed);
}

TEST_F(MediaFoundation, AsynchronousEventWithAFailureStatus) {
  auto enc = open({.async = true, .failStatusAt = 3});
  ASSERT_TRUE(enc) << enc.error().Text();
  FakePicture p(320, 240);
  ASSERT_TRUE((*enc)->Encode(p.AsFrame(), false));
  auto res = (*enc)->Encode(p.AsFrame(), false);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "encoder event 602 failed: HRESULT 0x80004005");
}

TEST_F(MediaFoundation, CandidatesNameTheirDevice) {
  const GUID clsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  auto attrs = [&](const wchar_t* name, const wchar_t* url) {
    win::ComPtr<IMFAttributes> a;
    EXPECT_TRUE(SUCCEEDED(MFCreateAttributes(a.Put(), 4)));
    if (name) a->SetString(MFT_FRIENDLY_NAME_Attribute, name);
    if (url) {
      a->SetString(MFT_ENUM_HARDWARE_URL_Attribute, url);
      a->SetString(kMFTEnumHardwareVendorID, L"VEN_10DE");
      a->SetGUID(MFT_TRANSFORM_CLSID_Attribute, clsid);
    }
    return a;
  };
  auto one = describeActivate(attrs(L"GPU H.264 Encoder", L"\\\\?\\pci#ven_10de&dev_1").Get(), false);
  EXPECT_EQ(one.Name, "GPU H.264 Encoder");
  EXPECT_TRUE(one.Hardware);  // a synchronous transform with a hardware URL
  EXPECT_EQ(one.Vendor, "VEN_10DE");
  EXPECT_EQ(one.Device, "GPU H.264 Encoder {11111111-2222-3333-4444-555555555555} \\\\?\\pci#ven_10de&dev_1");
  auto two = describeActivate(attrs(L"GPU H.264 Encoder", L"\\\\?\\pci#ven_10de&dev_2").Get(), true);
  EXPECT_NE(setAsideKey(one), setAsideKey(two));
  auto software = describeActivate(attrs(nullptr, nullptr).Get(), false);
  EXPECT_EQ(software, (EncoderCandidate{"H.264 encoder", false, "", ""}));
}

// Wine offers no H.264 encoder transform: the choice finds nothing, and a stream
// whose factory falls back as the media hub's does runs on JPEG and says so.
TEST_F(MediaFoundation, NoH264TransformUnderWineFallsBackToJPEG) {
  mfPlatform platform;
  auto hw = platform.Enumerate(true);
  auto sw = platform.Enumerate(false);
  ASSERT_TRUE(sw) << sw.error().Text();
  EXPECT_TRUE(sw->empty());
  auto h264 = NewVideoEncoder({.Width = 640, .Height = 480, .FPS = 30, .Bitrate = 2'000'000});
  ASSERT_FALSE(h264);
  EXPECT_THAT(h264.error().Text(), HasSubstr("no H.264 encoder"));

  Streamer s = NewStreamer({.NewEncoder = [](const EncoderRequest& r) -> base::Result<std::unique_ptr<Encoder>> {
    if (auto enc = NewVideoEncoder(r)) return enc;
    return std::unique_ptr<Encoder>(NewJPEGEncoder(60));
  }});
  FakePicture p(640, 480);
  auto [out, err] = s.Encode(p.AsFrame(), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Codec, "jpeg");
  EXPECT_TRUE(out.Created);
  EXPECT_EQ(s.Codec(), "jpeg");
  EXPECT_THAT(s.ReportJSON(), HasSubstr(R"("codec":"jpeg","encoder":"jpeg","hardware":false)"));
  s.Close();
}

}  // namespace
}  // namespace fernlight::screen
