// The tests' H.264 encoder transform on its own, through its class factory (no
// registration): what the program's H.264 road relies on it for, so that a
// failing session test points at the program, not at the stand-in.
// clang-format off: the COM headers first, which codecapi.h's identifiers need.
#include <windows.h>
#include <objbase.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <codecapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "internal/win/com_windows.h"

namespace {

using fernlight::win::ComPtr;

constexpr CLSID kSoftwareClass = {0xf572a2e8, 0x81c5, 0x47dd, {0x9e, 0x5d, 0x20, 0x83, 0xdc, 0x57, 0xe6, 0x22}};
constexpr CLSID kHardwareClass = {0x1a423bcd, 0x600d, 0x4960, {0xb4, 0x8f, 0x09, 0x15, 0x53, 0x9f, 0x44, 0x7d}};
constexpr UINT32 kW = 320, kH = 192, kFPS = 30;

UINT64 pack(UINT32 a, UINT32 b) { return (static_cast<UINT64>(a) << 32) | b; }

class TestMFT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  }

  ComPtr<IMFTransform> make(const CLSID& c) {
    HMODULE dll = LoadLibraryW(L"test_h264_mft.dll");
    EXPECT_NE(dll, nullptr);
    if (!dll) return {};
    using getClass = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<getClass>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    ComPtr<IClassFactory> f;
    EXPECT_EQ(get(c, IID_IClassFactory, f.PutVoid()), S_OK);
    ComPtr<IMFTransform> t;
    if (f) {
      EXPECT_EQ(f->CreateInstance(nullptr, IID_IMFTransform, t.PutVoid()), S_OK);
    }
    return t;
  }

  static HRESULT setTypes(IMFTransform* t, UINT32 bitrate = 1'000'000) {
    ComPtr<IMFMediaType> out, in;
    MFCreateMediaType(out.Put());
    out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    out->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
    out->SetUINT64(MF_MT_FRAME_SIZE, pack(kW, kH));
    out->SetUINT64(MF_MT_FRAME_RATE, pack(kFPS, 1));
    out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
    if (HRESULT hr = t->SetOutputType(0, out.Get(), 0); FAILED(hr)) return hr;
    MFCreateMediaType(in.Put());
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    in->SetUINT64(MF_MT_FRAME_SIZE, pack(kW, kH));
    in->SetUINT64(MF_MT_FRAME_RATE, pack(kFPS, 1));
    in->SetUINT32(MF_MT_DEFAULT_STRIDE, kW);
    return t->SetInputType(0, in.Get(), 0);
  }

  static HRESULT setCodec(IMFTransform* t, const GUID& g, UINT32 v, bool boolean = false) {
    ComPtr<ICodecAPI> c;
    if (HRESULT hr = t->QueryInterface(IID_ICodecAPI, c.PutVoid()); FAILED(hr)) return hr;
    VARIANT var{};
    if (boolean) {
      var.vt = VT_BOOL;
      var.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      var.vt = VT_UI4;
      var.ulVal = v;
    }
    return c->SetValue(&g, &var);
  }

  // A picture: when noisy, blocks of new random shades with some noise over them
  // (every picture new to the encoder, dear to code), else grey with a moving bar.
  ComPtr<IMFSample> picture(int n, bool noisy = false) {
    const DWORD size = kW * kH * 3 / 2;
    ComPtr<IMFMediaBuffer> b;
    MFCreateMemoryBuffer(size, b.Put());
    BYTE* p = nullptr;
    b->Lock(&p, nullptr, nullptr);
    std::vector<BYTE> shades(size / 64 + 1);
    for (auto& v : shades) v = static_cast<BYTE>(rng_());
    for (DWORD i = 0; i < size; ++i) {
      const DWORD x = i % kW, y = i / kW;
      p[i] = noisy ? static_cast<BYTE>(shades[(y / 8) * (kW / 8) + x / 8] / 2 + 64 + (rng_() & 15)) : 128;
    }
    if (!noisy) {
      for (UINT32 y = 0; y < kH; ++y) p[y * kW + (n * 8) % kW] = 235;
    }
    b->Unlock();
    b->SetCurrentLength(size);
    ComPtr<IMFSample> s;
    MFCreateSample(s.Put());
    s->AddBuffer(b.Get());
    s->SetSampleTime(n * 10'000'000LL / kFPS);
    s->SetSampleDuration(10'000'000LL / kFPS);
    return s;
  }

  struct output {
    HRESULT hr = S_OK;
    std::vector<std::uint8_t> data;
    bool clean = false;
    int streamChanges = 0;
  };

  // One output as a client takes it: after a stream change the type the
  // transform offers now is set, and ProcessOutput is called again.
  static output take(IMFTransform* t) {
    output r = takeOnce(t);
    for (int i = 0; i < 2 && r.hr == MF_E_TRANSFORM_STREAM_CHANGE; ++i) {
      ComPtr<IMFMediaType> type;
      EXPECT_EQ(t->GetOutputAvailableType(0, 0, type.Put()), S_OK);
      EXPECT_EQ(t->SetOutputType(0, type.Get(), 0), S_OK);
      const int changes = r.streamChanges + 1;
      r = takeOnce(t);
      r.streamChanges = changes;
    }
    return r;
  }

  // One ProcessOutput: into a sample of ours for the software class, the
  // transform's own for the hardware one.
  static output takeOnce(IMFTransform* t) {
    MFT_OUTPUT_STREAM_INFO info{};
    t->GetOutputStreamInfo(0, &info);
    const bool provides = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
    ComPtr<IMFSample> ours;
    if (!provides) {
      ComPtr<IMFMediaBuffer> b;
      MFCreateMemoryBuffer(info.cbSize, b.Put());
      MFCreateSample(ours.Put());
      ours->AddBuffer(b.Get());
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.pSample = ours.Get();
    DWORD status = 0;
    output r;
    r.hr = t->ProcessOutput(0, 1, &out, &status);
    ComPtr<IMFSample> theirs;
    if (provides) theirs = ComPtr<IMFSample>::Adopt(out.pSample);
    if (FAILED(r.hr)) return r;
    IMFSample* s = provides ? theirs.Get() : ours.Get();
    ComPtr<IMFMediaBuffer> b;
    s->ConvertToContiguousBuffer(b.Put());
    BYTE* p = nullptr;
    DWORD len = 0;
    b->Lock(&p, nullptr, &len);
    r.data.assign(p, p + len);
    b->Unlock();
    UINT32 clean = 0;
    r.clean = SUCCEEDED(s->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean;
    return r;
  }

  static std::vector<int> nalTypes(const std::vector<std::uint8_t>& d) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) types.push_back(d[i + 3] & 0x1F);
    }
    return types;
  }
  static bool keyWithSets(const output& o) {
    const auto t = nalTypes(o.data);
    const std::set<int> s(t.begin(), t.end());
    return o.clean && s.count(7) && s.count(8) && s.count(5);
  }

  // The software class, low latency: one picture in, its output out.
  output encodeSync(IMFTransform* t, int n, bool noisy = false) {
    EXPECT_EQ(t->ProcessInput(0, picture(n, noisy).Get(), 0), S_OK);
    return take(t);
  }

  // The next event, waiting for it: the hardware class sends its events from
  // its own thread.
  static MediaEventType next(IMFMediaEventGenerator* events, HRESULT* status = nullptr) {
    ComPtr<IMFMediaEvent> ev;
    if (events->GetEvent(0, ev.Put()) != S_OK) return MEUnknown;
    MediaEventType type = MEUnknown;
    ev->GetType(&type);
    if (status) ev->GetStatus(status);
    return type;
  }
  static bool eventWaiting(IMFMediaEventGenerator* events) {
    ComPtr<IMFMediaEvent> ev;
    return events->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.Put()) == S_OK;
  }

  // The hardware class unlocked, its types set, streaming.
  ComPtr<IMFTransform> streamingHardware(ComPtr<IMFMediaEventGenerator>& events, bool peak = false) {
    auto t = make(kHardwareClass);
    if (!t) return t;
    ComPtr<IMFAttributes> a;
    EXPECT_EQ(t->GetAttributes(a.Put()), S_OK);
    EXPECT_EQ(a->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
    EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVLowLatencyMode, 1, true), S_OK);
    if (peak) {
      EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_PeakConstrainedVBR),
                S_OK);
      EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMaxBitRate, 1'500'000), S_OK);
      EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 1'000'000), S_OK);
    }
    EXPECT_EQ(setTypes(t.Get()), S_OK);
    EXPECT_EQ(t->QueryInterface(IID_IMFMediaEventGenerator, events.PutVoid()), S_OK);
    EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
    EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    return t;
  }

  // The transform's log (FL_TEST_MFT_LOG) while it lives.
  struct logFile {
    logFile() {
      wchar_t dir[MAX_PATH] = {}, file[MAX_PATH] = {};
      GetTempPathW(MAX_PATH, dir);
      GetTempFileNameW(dir, L"mft", 0, file);
      path = file;
      char narrow[MAX_PATH * 3] = {};
      WideCharToMultiByte(CP_ACP, 0, file, -1, narrow, sizeof narrow, nullptr, nullptr);
      EXPECT_EQ(_putenv_s("FL_TEST_MFT_LOG", narrow), 0);
    }
    ~logFile() {
      _putenv_s("FL_TEST_MFT_LOG", "");
      DeleteFileW(path.c_str());
    }
    std::string text() const {
      std::string out;
      HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
      if (h == INVALID_HANDLE_VALUE) return out;
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
      CloseHandle(h);
      return out;
    }
    std::wstring path;
  };

  std::mt19937 rng_{7};
};

TEST_F(TestMFT, SoftwareGivesParameterSetsWithTheFirstAndEveryForcedKeyPicture) {
  auto t = make(kSoftwareClass);
  ASSERT_TRUE(t);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVLowLatencyMode, 1, true), S_OK);
  ASSERT_EQ(setTypes(t.Get()), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const output first = encodeSync(t.Get(), 0);
  ASSERT_EQ(first.hr, S_OK);
  EXPECT_TRUE(keyWithSets(first)) << ::testing::PrintToString(nalTypes(first.data));
  EXPECT_EQ(first.data[0], 0);  // Annex B: a start code first
  const output second = encodeSync(t.Get(), 1);
  ASSERT_EQ(second.hr, S_OK);
  EXPECT_FALSE(second.clean);
  EXPECT_EQ(nalTypes(second.data), std::vector<int>{1});
  ComPtr<ICodecAPI> c;
  ASSERT_EQ(t->QueryInterface(IID_ICodecAPI, c.PutVoid()), S_OK);
  EXPECT_EQ(c->IsSupported(&CODECAPI_AVEncVideoForceKeyFrame), S_OK);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncVideoForceKeyFrame, 1), S_OK);
  const output forced = encodeSync(t.Get(), 2);
  EXPECT_TRUE(keyWithSets(forced)) << ::testing::PrintToString(nalTypes(forced.data));
  EXPECT_FALSE(encodeSync(t.Get(), 3).clean);
}

TEST_F(TestMFT, WithoutLowLatencyOnePictureIsHeldBackUntilDrained) {
  auto t = make(kSoftwareClass);
  ASSERT_TRUE(t);
  ASSERT_EQ(setTypes(t.Get()), S_OK);
  ASSERT_EQ(t->ProcessInput(0, picture(0).Get(), 0), S_OK);
  EXPECT_EQ(take(t.Get()).hr, MF_E_TRANSFORM_NEED_MORE_INPUT);
  ASSERT_EQ(t->ProcessInput(0, picture(1).Get(), 0), S_OK);
  EXPECT_TRUE(keyWithSets(take(t.Get())));
  EXPECT_EQ(take(t.Get()).hr, MF_E_TRANSFORM_NEED_MORE_INPUT);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  const output last = take(t.Get());
  EXPECT_EQ(last.hr, S_OK);
  EXPECT_FALSE(last.clean);
}

TEST_F(TestMFT, KeyPictureIntervalAndBitRateTakeEffect) {
  auto t = make(kSoftwareClass);
  ASSERT_TRUE(t);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVLowLatencyMode, 1, true), S_OK);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR), S_OK);
  // A peak-constrained rate is a hardware encoder's.
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_PeakConstrainedVBR),
            E_INVALIDARG);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 4'000'000), S_OK);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncMPVGOPSize, 8), S_OK);
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncMPVDefaultBPictureCount, 2), E_INVALIDARG);
  ASSERT_EQ(setTypes(t.Get()), S_OK);
  std::vector<bool> keys;
  std::size_t high = 0, low = 0;
  for (int n = 0; n < 48; ++n) {
    if (n == 24) {
      ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 150'000), S_OK);
    }
    const output o = encodeSync(t.Get(), n, true);
    ASSERT_EQ(o.hr, S_OK);
    keys.push_back(o.clean);
    if (n >= 12 && n < 24) high += o.data.size();
    if (n >= 36) low += o.data.size();
  }
  for (int n = 0; n < 48; ++n) EXPECT_EQ(keys[n], n % 8 == 0) << "picture " << n;
  EXPECT_LT(low * 3, high) << "bytes of twelve pictures at 4 Mbit/s: " << high << ", at 150 kbit/s: " << low;
}

TEST_F(TestMFT, HardwareIsAsynchronousLockedUntilUnlockedAndAsksForEachInput) {
  auto t = make(kHardwareClass);
  ASSERT_TRUE(t);
  ComPtr<IMFAttributes> a;
  ASSERT_EQ(t->GetAttributes(a.Put()), S_OK);
  UINT32 async = 0;
  EXPECT_EQ(a->GetUINT32(MF_TRANSFORM_ASYNC, &async), S_OK);
  EXPECT_EQ(async, 1u);
  UINT32 urlLength = 0;
  EXPECT_EQ(a->GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &urlLength), S_OK);
  EXPECT_EQ(setTypes(t.Get()), MF_E_TRANSFORM_ASYNC_LOCKED);
  ASSERT_EQ(a->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVLowLatencyMode, 1, true), S_OK);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_PeakConstrainedVBR),
            S_OK);
  ASSERT_EQ(setTypes(t.Get()), S_OK);
  ComPtr<IMFMediaEventGenerator> events;
  ASSERT_EQ(t->QueryInterface(IID_IMFMediaEventGenerator, events.PutVoid()), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
  EXPECT_EQ(t->ProcessInput(0, picture(0).Get(), 0), MF_E_NOTACCEPTING);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(next(events.Get()), METransformNeedInput);
  EXPECT_FALSE(eventWaiting(events.Get()));
  ASSERT_EQ(t->ProcessInput(0, picture(0).Get(), 0), S_OK);
  EXPECT_EQ(next(events.Get()), METransformNeedInput);
  EXPECT_EQ(next(events.Get()), METransformHaveOutput);
  const output first = take(t.Get());
  ASSERT_EQ(first.hr, S_OK);
  EXPECT_EQ(first.streamChanges, 1);
  EXPECT_TRUE(keyWithSets(first));
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVEncVideoForceKeyFrame, 1), S_OK);
  ASSERT_EQ(t->ProcessInput(0, picture(1).Get(), 0), S_OK);
  EXPECT_EQ(next(events.Get()), METransformNeedInput);
  EXPECT_EQ(next(events.Get()), METransformHaveOutput);
  const output forced = take(t.Get());
  EXPECT_EQ(forced.streamChanges, 0);
  EXPECT_TRUE(keyWithSets(forced));
  // A flush voids the request that was out; the next start asks anew.
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  EXPECT_EQ(t->ProcessInput(0, picture(2).Get(), 0), MF_E_NOTACCEPTING);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(next(events.Get()), METransformNeedInput);
  EXPECT_EQ(t->ProcessInput(0, picture(2).Get(), 0), S_OK);
  ComPtr<IMFShutdown> shutdown;
  ASSERT_EQ(t->QueryInterface(IID_IMFShutdown, shutdown.PutVoid()), S_OK);
  EXPECT_EQ(shutdown->Shutdown(), S_OK);
}

TEST_F(TestMFT, HardwareMadeToFailReportsAnErrorEventForThatPicture) {
  ASSERT_EQ(_putenv_s("FL_TEST_MFT_HARDWARE_FAIL_AT", "1"), 0);
  auto t = make(kHardwareClass);
  ASSERT_EQ(_putenv_s("FL_TEST_MFT_HARDWARE_FAIL_AT", ""), 0);
  ASSERT_TRUE(t);
  ComPtr<IMFAttributes> a;
  ASSERT_EQ(t->GetAttributes(a.Put()), S_OK);
  ASSERT_EQ(a->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  ASSERT_EQ(setTypes(t.Get()), S_OK);
  ComPtr<IMFMediaEventGenerator> events;
  ASSERT_EQ(t->QueryInterface(IID_IMFMediaEventGenerator, events.PutVoid()), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  ASSERT_EQ(next(events.Get()), METransformNeedInput);
  ASSERT_EQ(t->ProcessInput(0, picture(0).Get(), 0), S_OK);
  HRESULT status = S_OK;
  EXPECT_EQ(next(events.Get(), &status), MEError);
  EXPECT_EQ(status, E_FAIL);
  // Nothing more for that picture: no output, no request for another.
  EXPECT_FALSE(eventWaiting(events.Get()));
  ComPtr<IMFShutdown> shutdown;
  ASSERT_EQ(t->QueryInterface(IID_IMFShutdown, shutdown.PutVoid()), S_OK);
  EXPECT_EQ(shutdown->Shutdown(), S_OK);
}

TEST_F(TestMFT, HardwareRefusesEveryCallAfterShutdownAndLogsAReleaseWithoutOne) {
  logFile log;
  {
    ComPtr<IMFMediaEventGenerator> events;
    auto t = streamingHardware(events);
    ASSERT_TRUE(t);
    ComPtr<IMFShutdown> shutdown;
    ASSERT_EQ(t->QueryInterface(IID_IMFShutdown, shutdown.PutVoid()), S_OK);
    MFSHUTDOWN_STATUS st{};
    EXPECT_EQ(shutdown->GetShutdownStatus(&st), MF_E_INVALIDREQUEST);
    ASSERT_EQ(shutdown->Shutdown(), S_OK);
    EXPECT_EQ(shutdown->GetShutdownStatus(&st), S_OK);
    EXPECT_EQ(t->ProcessInput(0, picture(0).Get(), 0), MF_E_SHUTDOWN);
    EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), MF_E_SHUTDOWN);
    EXPECT_EQ(take(t.Get()).hr, MF_E_SHUTDOWN);
    EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 1'000'000), MF_E_SHUTDOWN);
    ComPtr<IMFAttributes> a;
    EXPECT_EQ(t->GetAttributes(a.Put()), MF_E_SHUTDOWN);
    ComPtr<IMFMediaEvent> ev;
    EXPECT_EQ(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.Put()), MF_E_SHUTDOWN);
  }
  EXPECT_NE(log.text().find("hardware: shut down\r\nhardware: called after Shutdown\r\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("without Shutdown"), std::string::npos) << log.text();
  {
    ComPtr<IMFMediaEventGenerator> events;
    ASSERT_TRUE(streamingHardware(events));
  }
  EXPECT_NE(log.text().find("hardware: released without Shutdown"), std::string::npos) << log.text();
}

TEST_F(TestMFT, HardwareSendsItsEventsFromItsOwnThreadLater) {
  ASSERT_EQ(_putenv_s("FL_TEST_MFT_OUTPUT_DELAY_MS", "60000"), 0);
  ComPtr<IMFMediaEventGenerator> events;
  auto t = streamingHardware(events);
  ASSERT_EQ(_putenv_s("FL_TEST_MFT_OUTPUT_DELAY_MS", ""), 0);
  ASSERT_TRUE(t);
  ASSERT_EQ(next(events.Get()), METransformNeedInput);
  ASSERT_EQ(t->ProcessInput(0, picture(0).Get(), 0), S_OK);
  // The picture is encoded and the next one asked for; its output is told only
  // a minute later.
  EXPECT_EQ(next(events.Get()), METransformNeedInput);
  EXPECT_FALSE(eventWaiting(events.Get()));
  // Shutdown ends the thread that holds the output back.
  ComPtr<IMFShutdown> shutdown;
  ASSERT_EQ(t->QueryInterface(IID_IMFShutdown, shutdown.PutVoid()), S_OK);
  EXPECT_EQ(shutdown->Shutdown(), S_OK);
}

TEST_F(TestMFT, WhileStreamingAMeanAboveThePeakIsRefused) {
  logFile log;
  ComPtr<IMFMediaEventGenerator> events;
  auto t = streamingHardware(events, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 2'000'000), E_INVALIDARG);
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMaxBitRate, 500'000), E_INVALIDARG);
  // Up: the peak first; down: the mean first.
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMaxBitRate, 3'000'000), S_OK);
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 2'000'000), S_OK);
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMeanBitRate, 500'000), S_OK);
  EXPECT_EQ(setCodec(t.Get(), CODECAPI_AVEncCommonMaxBitRate, 750'000), S_OK);
  ComPtr<ICodecAPI> c;
  ASSERT_EQ(t->QueryInterface(IID_ICodecAPI, c.PutVoid()), S_OK);
  VARIANT v{};
  ASSERT_EQ(c->GetValue(&CODECAPI_AVEncCommonMeanBitRate, &v), S_OK);
  EXPECT_EQ(v.ulVal, 500'000u);
  ASSERT_EQ(c->GetValue(&CODECAPI_AVEncCommonMaxBitRate, &v), S_OK);
  EXPECT_EQ(v.ulVal, 750'000u);
  const std::string text = log.text();
  EXPECT_NE(text.find("hardware: mean bit rate 2000000 above the peak 1500000 refused"), std::string::npos) << text;
  EXPECT_NE(text.find("hardware: peak 500000 below the mean 1000000 refused"), std::string::npos) << text;
  ComPtr<IMFShutdown> shutdown;
  ASSERT_EQ(t->QueryInterface(IID_IMFShutdown, shutdown.PutVoid()), S_OK);
  EXPECT_EQ(shutdown->Shutdown(), S_OK);
}

TEST_F(TestMFT, TheFirstOutputIsAStreamChangeAfterWhichTheOfferedTypeMustBeSet) {
  auto t = make(kSoftwareClass);
  ASSERT_TRUE(t);
  ASSERT_EQ(setCodec(t.Get(), CODECAPI_AVLowLatencyMode, 1, true), S_OK);
  ASSERT_EQ(setTypes(t.Get()), S_OK);
  ComPtr<IMFMediaType> before;
  ASSERT_EQ(t->GetOutputCurrentType(0, before.Put()), S_OK);
  ASSERT_EQ(t->ProcessInput(0, picture(0).Get(), 0), S_OK);
  EXPECT_EQ(takeOnce(t.Get()).hr, MF_E_TRANSFORM_STREAM_CHANGE);
  EXPECT_EQ(takeOnce(t.Get()).hr, MF_E_TRANSFORM_TYPE_NOT_SET);
  // The type set before lacks the sequence header the transform now offers.
  EXPECT_EQ(t->SetOutputType(0, before.Get(), 0), MF_E_INVALIDMEDIATYPE);
  ComPtr<IMFMediaType> offered;
  ASSERT_EQ(t->GetOutputAvailableType(0, 0, offered.Put()), S_OK);
  UINT32 header = 0;
  EXPECT_EQ(offered->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &header), S_OK);
  EXPECT_GT(header, 0u);
  ASSERT_EQ(t->SetOutputType(0, offered.Get(), 0), S_OK);
  const output first = takeOnce(t.Get());
  ASSERT_EQ(first.hr, S_OK);
  EXPECT_TRUE(keyWithSets(first));
  // Once only: the stream goes on.
  const output second = encodeSync(t.Get(), 1);
  EXPECT_EQ(second.hr, S_OK);
  EXPECT_EQ(second.streamChanges, 0);
}

}  // namespace
