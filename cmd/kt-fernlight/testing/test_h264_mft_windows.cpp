// An H.264 encoder transform for the tests, over openh264: a COM in-process
// server with two classes, a synchronous software transform and an asynchronous
// one that registers as hardware, so that a Wine prefix, which has no H.264
// encoder transform of its own, runs the program's H.264 road end to end. Never
// linked into the program; registered into a test's prefix by regsvr32.
//
// NV12 in, H.264 Annex B out (Baseline profile, one slice a picture, parameter
// sets before every IDR picture). The codec properties that the program sets
// take effect: mean and peak bit rate (openh264's rate control, also while
// streaming), the key-picture interval, quality against speed (openh264's
// complexity), a forced key picture, and low latency: without it the transform
// holds one picture back, as encoders with look-ahead do.
//
// As strict as drivers' encoders: the hardware class encodes on a thread of its
// own, which sends METransformNeedInput and METransformHaveOutput after
// ProcessInput has returned; once streaming, a mean bit rate above the peak (or
// a peak below the mean) is refused; the first output of either class comes as
// MF_E_TRANSFORM_STREAM_CHANGE, after which the output type must be set again
// as the transform offers it (with its sequence header); after IMFShutdown's
// Shutdown every call is refused with MF_E_SHUTDOWN.
//
// FL_TEST_MFT_HARDWARE_FAIL_AT=N makes the hardware class fail its N-th picture
// (1: the first one it is given) with an MEError event, as a driver's encoder
// that lost its device does. FL_TEST_MFT_OUTPUT_DELAY_MS=N holds each of its
// METransformHaveOutput events back N ms after the picture was encoded.
// FL_TEST_MFT_LOG names a file (a Windows path) that gets a line for each
// transform made, encoder opened, key picture forced, key picture made unforced
// (by the key-picture interval), bit rate set while streaming, setting refused, failure made, stream change, shutdown and release
// without a shutdown, for the tests to read.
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

#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// {F572A2E8-81C5-47DD-9E5D-2083DC57E622}
constexpr CLSID kSoftwareClass = {0xf572a2e8, 0x81c5, 0x47dd, {0x9e, 0x5d, 0x20, 0x83, 0xdc, 0x57, 0xe6, 0x22}};
// {1A423BCD-600D-4960-B48F-0915539F447D}
constexpr CLSID kHardwareClass = {0x1a423bcd, 0x600d, 0x4960, {0xb4, 0x8f, 0x09, 0x15, 0x53, 0x9f, 0x44, 0x7d}};
constexpr wchar_t kSoftwareName[] = L"Fernlight test H.264 encoder (software)";
constexpr wchar_t kHardwareName[] = L"Fernlight test H.264 encoder (hardware)";
// What a hardware transform names its device by.
constexpr wchar_t kHardwareURL[] = L"fernlight-test-h264-encoder";

constexpr UINT32 kDefaultBitrate = 2'000'000;
constexpr UINT32 kDefaultFPS = 30;

HMODULE module = nullptr;

// One line to the FL_TEST_MFT_LOG file, when there is one.
void trace(const char* cls, const std::string& line) {
  const char* file = std::getenv("FL_TEST_MFT_LOG");
  if (!file || !*file) return;
  HANDLE h = CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = std::string(cls) + ": " + line + "\r\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}
std::atomic<long> objects{0};
std::atomic<long> locks{0};

template <class T>
void release(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

// The video type's one 64-bit value as its two halves.
bool pairOf(IMFMediaType* t, const GUID& key, UINT32& high, UINT32& low) {
  UINT64 v = 0;
  if (FAILED(t->GetUINT64(key, &v))) return false;
  high = static_cast<UINT32>(v >> 32);
  low = static_cast<UINT32>(v);
  return true;
}

UINT64 pack(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

int complexityOf(UINT32 qualityVsSpeed) {
  if (qualityVsSpeed < 34) return LOW_COMPLEXITY;
  if (qualityVsSpeed < 67) return MEDIUM_COMPLEXITY;
  return HIGH_COMPLEXITY;
}

struct encodedPicture {
  std::vector<std::uint8_t> data;
  bool key = false;
  LONGLONG time = 0, duration = 0;
};

// openh264 for one stream of one size.
class openh264Stream {
 public:
  ~openh264Stream() { close(); }

  struct settings {
    int width = 0, height = 0;
    float fps = kDefaultFPS;
    UINT32 bitrate = kDefaultBitrate, maxBitrate = kDefaultBitrate;
    UINT32 gop = 0;  // 0: only the first picture is a key picture
    int complexity = LOW_COMPLEXITY;
  };

  HRESULT open(const settings& s) {
    close();
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return E_OUTOFMEMORY;
    // Its warnings (frame skipping off, say) would fill the program's standard error.
    int quiet = WELS_LOG_ERROR;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p{};
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = s.width;
    p.iPicHeight = s.height;
    p.iTargetBitrate = static_cast<int>(s.bitrate);
    p.iMaxBitrate = static_cast<int>(std::max(s.maxBitrate, s.bitrate));
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = s.fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = s.gop;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableFrameSkip = false;
    p.bEnableDenoise = false;
    p.iMultipleThreadIdc = 1;
    p.iEntropyCodingModeFlag = 0;
    p.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(s.complexity);
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = s.width;
    l.iVideoHeight = s.height;
    l.fFrameRate = s.fps;
    l.iSpatialBitrate = p.iTargetBitrate;
    l.iMaxSpatialBitrate = p.iMaxBitrate;
    l.uiProfileIdc = PRO_BASELINE;
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (enc_->InitializeExt(&p) != 0) {
      close();
      return E_FAIL;
    }
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    s_ = s;
    return S_OK;
  }

  bool isOpen() const { return enc_ != nullptr; }

  void close() {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
      enc_ = nullptr;
    }
  }

  // Mean and peak in the order openh264 accepts: the peak never below the mean.
  void setRates(UINT32 bitrate, UINT32 maxBitrate) {
    maxBitrate = std::max(maxBitrate, bitrate);
    if (!enc_) return;
    SBitrateInfo mean{SPATIAL_LAYER_ALL, static_cast<int>(bitrate)};
    SBitrateInfo peak{SPATIAL_LAYER_ALL, static_cast<int>(maxBitrate)};
    if (bitrate > s_.maxBitrate) {
      enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &peak);
      enc_->SetOption(ENCODER_OPTION_BITRATE, &mean);
    } else {
      enc_->SetOption(ENCODER_OPTION_BITRATE, &mean);
      enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &peak);
    }
    s_.bitrate = bitrate;
    s_.maxBitrate = maxBitrate;
  }

  void setGOP(UINT32 gop) {
    int v = static_cast<int>(gop);
    if (enc_) enc_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &v);
  }

  void setComplexity(int c) {
    if (enc_) enc_->SetOption(ENCODER_OPTION_COMPLEXITY, &c);
  }

  // One NV12 picture of the open size (luma rows stride bytes apart, the chroma
  // plane after height rows); empty data when the encoder skipped it.
  HRESULT encode(const std::uint8_t* nv12, int stride, bool key, LONGLONG time, encodedPicture& out) {
    const int w = s_.width, h = s_.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    u_.resize(static_cast<std::size_t>(cw) * ch);
    v_.resize(u_.size());
    const std::uint8_t* uv = nv12 + static_cast<std::size_t>(stride) * h;
    for (int y = 0; y < ch; ++y) {
      const std::uint8_t* row = uv + static_cast<std::size_t>(stride) * y;
      std::uint8_t* u = u_.data() + static_cast<std::size_t>(cw) * y;
      std::uint8_t* v = v_.data() + static_cast<std::size_t>(cw) * y;
      for (int x = 0; x < cw; ++x) {
        u[x] = row[2 * x];
        v[x] = row[2 * x + 1];
      }
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = stride;
    pic.iStride[1] = pic.iStride[2] = cw;
    pic.pData[0] = const_cast<std::uint8_t*>(nv12);
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = time / 10'000;  // 100 ns to ms
    if (key) enc_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return E_FAIL;
    out.data.clear();
    out.key = info.eFrameType == videoFrameTypeIDR;
    if (info.eFrameType == videoFrameTypeSkip) return S_OK;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      std::size_t bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    return S_OK;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  settings s_;
  std::vector<std::uint8_t> u_, v_;
};

// The encoder transform. One lock guards all of its state; Media Foundation's
// objects that it calls under the lock (attributes, event queue, samples) never
// call back into it.
class testEncoder final : public IMFTransform, public ICodecAPI, public IMFMediaEventGenerator, public IMFShutdown {
 public:
  explicit testEncoder(bool hardware) : hardware_(hardware) {
    ++objects;
    MFCreateAttributes(&attrs_, 4);
    if (hardware_) {
      attrs_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
      attrs_->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kHardwareURL);
      MFCreateEventQueue(&events_);
      if (const char* at = std::getenv("FL_TEST_MFT_HARDWARE_FAIL_AT")) failAt_ = std::atoi(at);
      if (const char* ms = std::getenv("FL_TEST_MFT_OUTPUT_DELAY_MS"))
        delay_ = std::chrono::milliseconds(std::atoi(ms));
      worker_ = std::thread([this] { work(); });
    }
    note("made");
  }
  ~testEncoder() {
    if (hardware_ && !shutDown_) {
      note("released without Shutdown");
      stopWorker();
      events_->Shutdown();
    }
    release(events_);
    release(attrs_);
    release(inType_);
    release(outType_);
    --objects;
  }

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMFTransform) {
      *out = static_cast<IMFTransform*>(this);
    } else if (iid == IID_ICodecAPI) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (hardware_ && iid == IID_IMFMediaEventGenerator) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (hardware_ && iid == IID_IMFShutdown) {
      *out = static_cast<IMFShutdown*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IMFTransform.
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin, DWORD* outMax) override {
    if (shutDown_) return refused();
    if (!inMin || !inMax || !outMin || !outMax) return E_POINTER;
    *inMin = *inMax = *outMin = *outMax = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* in, DWORD* out) override {
    if (shutDown_) return refused();
    if (!in || !out) return E_POINTER;
    *in = *out = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!info) return E_POINTER;
    *info = {};
    info->dwFlags =
        MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER | MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE;
    info->cbSize = inType_ ? pictureBytes() : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!info) return E_POINTER;
    *info = {};
    if (hardware_) {
      info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                      MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    } else {
      if (!outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
      info->cbSize = outputBytes();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** a) override {
    if (shutDown_) return refused();
    if (!a) return E_POINTER;
    *a = attrs_;
    attrs_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!type) return E_POINTER;
    // An encoder's input follows its output: size and rate come from it.
    if (!outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    IMFMediaType* t = nullptr;
    if (HRESULT hr = MFCreateMediaType(&t); FAILED(hr)) return hr;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    t->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<UINT32>(w_), static_cast<UINT32>(h_)));
    t->SetUINT64(MF_MT_FRAME_RATE, pack(fpsNum_, fpsDen_));
    t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    *type = t;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!type) return E_POINTER;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    IMFMediaType* t = nullptr;
    if (HRESULT hr = MFCreateMediaType(&t); FAILED(hr)) return hr;
    if (outType_) {
      outType_->CopyAllItems(t);
    } else {
      t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    }
    *type = t;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD id, IMFMediaType* t, DWORD flags) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!t) {
      if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
      clearTypes();
      return S_OK;
    }
    GUID major{}, sub{};
    UINT32 w = 0, h = 0, num = 0, den = 0;
    if (FAILED(t->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
        FAILED(t->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_H264 || !pairOf(t, MF_MT_FRAME_SIZE, w, h) ||
        w == 0 || h == 0 || w % 2 || h % 2 || w > 8192 || h > 8192 || !pairOf(t, MF_MT_FRAME_RATE, num, den) ||
        num == 0 || den == 0) {
      return MF_E_INVALIDMEDIATYPE;
    }
    UINT32 v = 0;
    if (SUCCEEDED(t->GetUINT32(MF_MT_INTERLACE_MODE, &v)) && v != MFVideoInterlace_Progressive) {
      return MF_E_INVALIDMEDIATYPE;
    }
    if (SUCCEEDED(t->GetUINT32(MF_MT_MPEG2_PROFILE, &v)) && v != eAVEncH264VProfile_Base &&
        v != eAVEncH264VProfile_ConstrainedBase) {
      return MF_E_INVALIDMEDIATYPE;
    }
    if (typeNeeded_) {
      // After the stream change: the type offered now, with its sequence header,
      // of the same size; the stream goes on.
      UINT32 header = 0;
      if (static_cast<int>(w) != w_ || static_cast<int>(h) != h_ ||
          FAILED(t->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &header)) || header == 0) {
        note("output type after the stream change refused: not the one offered");
        return MF_E_INVALIDMEDIATYPE;
      }
      if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
      typeNeeded_ = false;
      t->AddRef();
      release(outType_);
      outType_ = t;
      note("output type set again after the stream change");
      return S_OK;
    }
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    clearTypes();
    w_ = static_cast<int>(w);
    h_ = static_cast<int>(h);
    fpsNum_ = num;
    fpsDen_ = den;
    UINT32 rate = 0;
    if (SUCCEEDED(t->GetUINT32(MF_MT_AVG_BITRATE, &rate)) && rate > 0 && !meanSet_) bitrate_ = rate;
    t->AddRef();
    outType_ = t;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetInputType(DWORD id, IMFMediaType* t, DWORD flags) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!t) {
      if (!(flags & MFT_SET_TYPE_TEST_ONLY)) {
        release(inType_);
        enc_.close();
      }
      return S_OK;
    }
    if (!outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    GUID major{}, sub{};
    UINT32 w = 0, h = 0;
    if (FAILED(t->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
        FAILED(t->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_NV12 || !pairOf(t, MF_MT_FRAME_SIZE, w, h) ||
        static_cast<int>(w) != w_ || static_cast<int>(h) != h_) {
      return MF_E_INVALIDMEDIATYPE;
    }
    UINT32 stride = static_cast<UINT32>(w_);
    if (UINT32 s = 0; SUCCEEDED(t->GetUINT32(MF_MT_DEFAULT_STRIDE, &s))) {
      // Bottom-up NV12 does not exist; a stride below the width is no picture.
      if (static_cast<INT32>(s) < w_) return MF_E_INVALIDMEDIATYPE;
      stride = s;
    }
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    release(inType_);
    enc_.close();
    stride_ = static_cast<int>(stride);
    t->AddRef();
    inType_ = t;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD id, IMFMediaType** type) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    return copyOf(inType_, type);
  }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD id, IMFMediaType** type) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    return copyOf(outType_, type);
  }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD id, DWORD* flags) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!flags) return E_POINTER;
    if (!inType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *flags = acceptsInput() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(0); FAILED(hr)) return hr;
    if (!flags) return E_POINTER;
    *flags = readyOutputs() > 0 ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR param) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(0); FAILED(hr)) return hr;
    switch (m) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        // The requests for input go with the stream: the next start asks anew.
        outputs_.clear();
        inputs_.clear();
        due_.clear();
        announced_ = 0;
        inputsAsked_ = asks_ = 0;
        draining_ = drainPending_ = false;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        draining_ = true;
        if (hardware_) {
          // Once the pictures given so far are encoded.
          drainPending_ = true;
          wake_.notify_all();
        }
        return S_OK;
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: return ensureEncoder();
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        if (HRESULT hr = ensureEncoder(); FAILED(hr)) return hr;
        // A request still out (a start without a flush before it) stands.
        if (hardware_ && inputsAsked_ == 0 && asks_ == 0) {
          ++asks_;
          wake_.notify_all();
        }
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_STREAMING: return S_OK;
      case MFT_MESSAGE_COMMAND_MARKER:
        if (!hardware_) return E_NOTIMPL;
        {
          PROPVARIANT v;
          PropVariantInit(&v);
          v.vt = VT_UI8;
          v.uhVal.QuadPart = param;
          events_->QueueEventParamVar(METransformMarker, GUID_NULL, S_OK, &v);
        }
        return S_OK;
      default: return E_NOTIMPL;
    }
  }

  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD id, IMFSample* sample, DWORD) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(id); FAILED(hr)) return hr;
    if (!sample) return E_POINTER;
    if (!inType_ || !outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!acceptsInput()) return MF_E_NOTACCEPTING;
    if (HRESULT hr = ensureEncoder(); FAILED(hr)) return hr;
    draining_ = drainPending_ = false;
    input in;
    in.number = ++pictures_;
    in.forced = std::exchange(forceKey_, false);
    sample->GetSampleTime(&in.time);
    sample->GetSampleDuration(&in.duration);
    IMFMediaBuffer* buffer = nullptr;
    if (HRESULT hr = sample->ConvertToContiguousBuffer(&buffer); FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    HRESULT hr = buffer->Lock(&data, nullptr, &length);
    if (SUCCEEDED(hr)) {
      if (length < pictureBytes()) {
        hr = MF_E_INVALID_STREAM_DATA;
      } else if (hardware_) {
        in.nv12.assign(data, data + pictureBytes());
      } else {
        hr = encodeOne(data, in);
      }
      buffer->Unlock();
    }
    release(buffer);
    if (FAILED(hr)) return hr;
    if (hardware_) {
      // The worker encodes it and tells what came of it.
      --inputsAsked_;
      inputs_.push_back(std::move(in));
      wake_.notify_all();
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                          DWORD* status) override {
    std::lock_guard lock(mu_);
    if (HRESULT hr = usable(0); FAILED(hr)) return hr;
    if (!buffers || !status) return E_POINTER;
    if (count != 1 || flags != 0) return E_INVALIDARG;
    *status = 0;
    MFT_OUTPUT_DATA_BUFFER& out = buffers[0];
    out.dwStatus = 0;
    out.pEvents = nullptr;
    if (!outType_ || typeNeeded_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (readyOutputs() == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    const encodedPicture& pic = outputs_.front();
    if (!streamChanged_) {
      // The first output: the type gains the sequence header, which the caller
      // must read and set before it gets the picture.
      streamChanged_ = typeNeeded_ = true;
      std::size_t head = 0;
      for (std::size_t i = 0; i + 3 < pic.data.size(); ++i) {
        if (pic.data[i] == 0 && pic.data[i + 1] == 0 && pic.data[i + 2] == 1 && (pic.data[i + 3] & 0x1F) == 5) {
          head = i > 0 && pic.data[i - 1] == 0 ? i - 1 : i;
          break;
        }
      }
      if (head == 0) head = pic.data.size();
      IMFMediaType* changed = nullptr;
      if (HRESULT hr = copyOf(outType_, &changed); FAILED(hr)) return hr;
      changed->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, pic.data.data(), static_cast<UINT32>(head));
      release(outType_);
      outType_ = changed;
      out.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      note("stream change");
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = S_OK;
    if (hardware_) {
      if (out.pSample) return E_INVALIDARG;
      hr = MFCreateSample(&sample);
      if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(static_cast<DWORD>(pic.data.size()), &buffer);
      if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
    } else {
      if (!out.pSample) return E_INVALIDARG;
      sample = out.pSample;
      sample->AddRef();
      hr = sample->GetBufferByIndex(0, &buffer);
    }
    if (SUCCEEDED(hr)) {
      BYTE* data = nullptr;
      DWORD max = 0;
      hr = buffer->Lock(&data, &max, nullptr);
      if (SUCCEEDED(hr)) {
        if (max < pic.data.size()) {
          hr = MF_E_BUFFERTOOSMALL;
        } else {
          std::memcpy(data, pic.data.data(), pic.data.size());
        }
        buffer->Unlock();
      }
      if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(static_cast<DWORD>(pic.data.size()));
    }
    if (SUCCEEDED(hr)) {
      sample->SetSampleTime(pic.time);
      sample->SetSampleDuration(pic.duration);
      sample->SetUINT32(MFSampleExtension_CleanPoint, pic.key ? TRUE : FALSE);
    }
    release(buffer);
    if (FAILED(hr)) {
      release(sample);
      return hr;
    }
    outputs_.pop_front();
    if (announced_ > 0) --announced_;
    if (hardware_) {
      out.pSample = sample;  // the caller's reference
    } else {
      sample->Release();
    }
    return S_OK;
  }

  // ICodecAPI.
  HRESULT STDMETHODCALLTYPE IsSupported(const GUID* api) override {
    if (shutDown_) return refused();
    if (!api) return E_POINTER;
    return property(*api) != prop::none ? S_OK : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) override { return IsSupported(api); }
  HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* v) override {
    if (shutDown_) return refused();
    if (!api || !v) return E_POINTER;
    std::lock_guard lock(mu_);
    VariantInit(v);
    v->vt = VT_UI4;
    switch (property(*api)) {
      case prop::lowLatency:
        v->vt = VT_BOOL;
        v->boolVal = lowLatency_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case prop::realTime:
        v->vt = VT_BOOL;
        v->boolVal = VARIANT_TRUE;
        return S_OK;
      case prop::bPictures: v->ulVal = 0; return S_OK;
      case prop::rateControl: v->ulVal = rateControl_; return S_OK;
      case prop::maxBitrate: v->ulVal = maxBitrate_; return S_OK;
      case prop::meanBitrate: v->ulVal = bitrate_; return S_OK;
      case prop::gop: v->ulVal = gop_; return S_OK;
      case prop::qualityVsSpeed: v->ulVal = qualityVsSpeed_; return S_OK;
      case prop::forceKey: v->ulVal = forceKey_ ? 1 : 0; return S_OK;
      case prop::none: break;
    }
    v->vt = VT_EMPTY;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* v) override {
    if (shutDown_) return refused();
    if (!api || !v) return E_POINTER;
    std::lock_guard lock(mu_);
    const prop p = property(*api);
    bool flag = false;
    UINT32 n = 0;
    if (v->vt == VT_BOOL) {
      flag = v->boolVal != VARIANT_FALSE;
      n = flag ? 1 : 0;
    } else if (v->vt == VT_UI4) {
      n = v->ulVal;
      flag = n != 0;
    } else if (p != prop::none) {
      return E_INVALIDARG;
    }
    switch (p) {
      case prop::lowLatency: lowLatency_ = flag; return S_OK;
      case prop::realTime: return S_OK;
      case prop::bPictures: return n == 0 ? S_OK : E_INVALIDARG;
      case prop::rateControl:
        // Constant bit rate, or for the hardware class a peak-constrained
        // variable one, as drivers offer.
        if (n != eAVEncCommonRateControlMode_CBR &&
            !(hardware_ && n == eAVEncCommonRateControlMode_PeakConstrainedVBR)) {
          return E_INVALIDARG;
        }
        rateControl_ = n;
        applyRates();
        return S_OK;
      case prop::maxBitrate:
        if (n == 0) return E_INVALIDARG;
        if (strictRates() && n < bitrate_) {
          note("peak " + std::to_string(n) + " below the mean " + std::to_string(bitrate_) + " refused");
          return E_INVALIDARG;
        }
        maxBitrate_ = n;
        applyRates();
        return S_OK;
      case prop::meanBitrate:
        if (n == 0) return E_INVALIDARG;
        if (strictRates() && n > maxBitrate_) {
          note("mean bit rate " + std::to_string(n) + " above the peak " + std::to_string(maxBitrate_) + " refused");
          return E_INVALIDARG;
        }
        bitrate_ = n;
        meanSet_ = true;
        applyRates();
        return S_OK;
      case prop::gop:
        gop_ = n;
        enc_.setGOP(n);
        return S_OK;
      case prop::qualityVsSpeed:
        if (n > 100) return E_INVALIDARG;
        qualityVsSpeed_ = n;
        enc_.setComplexity(complexityOf(n));
        return S_OK;
      case prop::forceKey:
        if (flag) forceKey_ = true;
        return S_OK;
      case prop::none: break;
    }
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFMediaEventGenerator (the hardware class): Media Foundation's own event queue.
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** ev) override { return events_->GetEvent(flags, ev); }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* cb, IUnknown* state) override {
    return events_->BeginGetEvent(cb, state);
  }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* r, IMFMediaEvent** ev) override {
    return events_->EndGetEvent(r, ev);
  }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType t, REFGUID ext, HRESULT status, const PROPVARIANT* v) override {
    return events_->QueueEventParamVar(t, ext, status, v);
  }

  // IMFShutdown (the hardware class).
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    if (shutDown_.exchange(true)) return S_OK;
    stopWorker();
    {
      std::lock_guard lock(mu_);
      enc_.close();
      outputs_.clear();
      inputs_.clear();
    }
    note("shut down");
    return events_->Shutdown();
  }
  HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* s) override {
    if (!s) return E_POINTER;
    std::lock_guard lock(mu_);
    if (!shutDown_) return MF_E_INVALIDREQUEST;
    *s = MFSHUTDOWN_COMPLETED;
    return S_OK;
  }

 private:
  // A picture given to ProcessInput: the hardware class's copy of it for its worker.
  struct input {
    std::vector<std::uint8_t> nv12;
    LONGLONG time = 0, duration = 0;
    int number = 0;
    bool forced = false;
  };

  enum class prop {
    none,
    lowLatency,
    realTime,
    bPictures,
    rateControl,
    maxBitrate,
    meanBitrate,
    gop,
    qualityVsSpeed,
    forceKey
  };
  static prop property(const GUID& g) {
    if (g == CODECAPI_AVLowLatencyMode) return prop::lowLatency;
    if (g == CODECAPI_AVEncCommonRealTime) return prop::realTime;
    if (g == CODECAPI_AVEncMPVDefaultBPictureCount) return prop::bPictures;
    if (g == CODECAPI_AVEncCommonRateControlMode) return prop::rateControl;
    if (g == CODECAPI_AVEncCommonMaxBitRate) return prop::maxBitrate;
    if (g == CODECAPI_AVEncCommonMeanBitRate) return prop::meanBitrate;
    if (g == CODECAPI_AVEncMPVGOPSize) return prop::gop;
    if (g == CODECAPI_AVEncCommonQualityVsSpeed) return prop::qualityVsSpeed;
    if (g == CODECAPI_AVEncVideoForceKeyFrame) return prop::forceKey;
    return prop::none;
  }

  // MF_E_SHUTDOWN, noted once: the caller should have let go.
  HRESULT refused() {
    if (!calledAfterShutdown_.exchange(true)) note("called after Shutdown");
    return MF_E_SHUTDOWN;
  }

  // Whether the transform may be used now: an asynchronous one only once unlocked.
  HRESULT usable(DWORD id) {
    if (shutDown_) return refused();
    if (hardware_) {
      UINT32 unlocked = 0;
      if (FAILED(attrs_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || !unlocked) {
        return MF_E_TRANSFORM_ASYNC_LOCKED;
      }
    }
    return id == 0 ? S_OK : MF_E_INVALIDSTREAMNUMBER;
  }

  bool lowLatency() {
    UINT32 v = 0;
    return lowLatency_ || (SUCCEEDED(attrs_->GetUINT32(MF_LOW_LATENCY, &v)) && v != 0);
  }

  // The pictures that may be handed out: all of them in low latency or when
  // draining, else all but the newest.
  std::size_t readyOutputs() {
    if (outputs_.empty() || lowLatency() || draining_) return outputs_.size();
    return outputs_.size() - 1;
  }

  bool acceptsInput() {
    if (hardware_) return inputsAsked_ > 0;
    return readyOutputs() == 0;
  }

  DWORD pictureBytes() const {
    return static_cast<DWORD>(static_cast<std::size_t>(stride_) * h_ + static_cast<std::size_t>(stride_) * (h_ / 2));
  }
  // Room for any picture of this size: H.264's own bound is below the raw picture's.
  DWORD outputBytes() const { return static_cast<DWORD>(static_cast<std::size_t>(w_) * h_ * 3 / 2 + 4096); }

  // A copy of the current type, as the caller may change it.
  static HRESULT copyOf(IMFMediaType* current, IMFMediaType** type) {
    if (!type) return E_POINTER;
    if (!current) return MF_E_TRANSFORM_TYPE_NOT_SET;
    IMFMediaType* t = nullptr;
    if (HRESULT hr = MFCreateMediaType(&t); FAILED(hr)) return hr;
    if (HRESULT hr = current->CopyAllItems(t); FAILED(hr)) {
      t->Release();
      return hr;
    }
    *type = t;
    return S_OK;
  }

  void clearTypes() {
    release(outType_);
    release(inType_);
    enc_.close();
    outputs_.clear();
    announced_ = 0;
  }

  HRESULT ensureEncoder() {
    if (enc_.isOpen()) return S_OK;
    if (!inType_ || !outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    openh264Stream::settings s;
    s.width = w_;
    s.height = h_;
    s.fps = static_cast<float>(fpsNum_) / static_cast<float>(fpsDen_);
    s.bitrate = bitrate_;
    s.maxBitrate = peakBitrate();
    s.gop = gop_;
    s.complexity = complexityOf(qualityVsSpeed_);
    const HRESULT hr = enc_.open(s);
    note("open " + std::to_string(w_) + "x" + std::to_string(h_) + " bit rate " + std::to_string(s.bitrate) + " peak " +
         std::to_string(s.maxBitrate) + " key interval " + std::to_string(s.gop) + " low latency " +
         (lowLatency() ? "on" : "off") + (SUCCEEDED(hr) ? "" : " failed"));
    return hr;
  }

  // Once streaming with a peak: no mean above it.
  bool strictRates() const { return enc_.isOpen() && rateControl_ == eAVEncCommonRateControlMode_PeakConstrainedVBR; }
  UINT32 peakBitrate() const {
    return rateControl_ == eAVEncCommonRateControlMode_PeakConstrainedVBR ? std::max(maxBitrate_, bitrate_) : bitrate_;
  }
  void applyRates() {
    if (!enc_.isOpen()) return;
    enc_.setRates(bitrate_, peakBitrate());
    note("bit rate " + std::to_string(bitrate_) + " peak " + std::to_string(peakBitrate()));
  }
  void note(const std::string& line) const { trace(hardware_ ? "hardware" : "software", line); }

  void queue(MediaEventType t) { events_->QueueEventParamVar(t, GUID_NULL, S_OK, nullptr); }
  void askInput() {
    ++inputsAsked_;
    queue(METransformNeedInput);
  }

  // One picture into outputs_ (under the lock).
  HRESULT encodeOne(const std::uint8_t* nv12, const input& in) {
    encodedPicture pic;
    pic.time = in.time;
    pic.duration = in.duration;
    const HRESULT hr = enc_.encode(nv12, stride_, in.forced, pic.time, pic);
    if (in.forced) {
      note("picture " + std::to_string(in.number) + " forced key: " + (pic.key ? "IDR" : "no IDR"));
    } else if (SUCCEEDED(hr) && pic.key) {
      note("picture " + std::to_string(in.number) + " key: IDR");
    }
    if (SUCCEEDED(hr) && !pic.data.empty()) outputs_.push_back(std::move(pic));
    return hr;
  }

  // The hardware class's own thread: it encodes what ProcessInput queued, then
  // asks for the next input and, after the delay, tells of the output.
  void work() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (asks_ > 0) {
        --asks_;
        askInput();
        continue;
      }
      if (!inputs_.empty()) {
        input in = std::move(inputs_.front());
        inputs_.pop_front();
        if (failAt_ > 0 && in.number == failAt_) {
          note("picture " + std::to_string(in.number) + " fails");
          events_->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, nullptr);
          continue;
        }
        if (HRESULT hr = enc_.isOpen() ? encodeOne(in.nv12.data(), in) : MF_E_TRANSFORM_TYPE_NOT_SET; FAILED(hr)) {
          events_->QueueEventParamVar(MEError, GUID_NULL, hr, nullptr);
          continue;
        }
        askInput();
        due_.push_back(std::chrono::steady_clock::now() + delay_);
        continue;
      }
      if (!due_.empty()) {
        if (std::chrono::steady_clock::now() < due_.front()) {
          wake_.wait_until(lock, due_.front());
          continue;
        }
        due_.pop_front();
        for (std::size_t n = readyOutputs(); announced_ < n; ++announced_) queue(METransformHaveOutput);
        continue;
      }
      if (drainPending_) {
        drainPending_ = false;
        for (; announced_ < outputs_.size(); ++announced_) queue(METransformHaveOutput);
        queue(METransformDrainComplete);
        continue;
      }
      wake_.wait(lock);
    }
  }

  void stopWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  const bool hardware_;
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  IMFAttributes* attrs_ = nullptr;
  IMFMediaEventQueue* events_ = nullptr;
  IMFMediaType* inType_ = nullptr;
  IMFMediaType* outType_ = nullptr;
  int w_ = 0, h_ = 0, stride_ = 0;
  UINT32 fpsNum_ = kDefaultFPS, fpsDen_ = 1;
  UINT32 bitrate_ = kDefaultBitrate, maxBitrate_ = kDefaultBitrate;
  bool meanSet_ = false;
  UINT32 rateControl_ = eAVEncCommonRateControlMode_CBR;
  UINT32 gop_ = 0, qualityVsSpeed_ = 50;
  bool lowLatency_ = false, forceKey_ = false, draining_ = false;
  bool streamChanged_ = false, typeNeeded_ = false;  // the one stream change made; its type not yet set again
  std::atomic<bool> shutDown_{false}, calledAfterShutdown_{false};
  openh264Stream enc_;
  std::deque<encodedPicture> outputs_;
  std::size_t announced_ = 0;  // outputs told by an METransformHaveOutput not yet taken
  int inputsAsked_ = 0;        // METransformNeedInput events not yet answered by an input
  int pictures_ = 0;
  int failAt_ = 0;
  // The hardware class's worker and what it has to do.
  std::deque<input> inputs_;
  std::deque<std::chrono::steady_clock::time_point> due_;  // METransformHaveOutput events to send
  int asks_ = 0;                                           // METransformNeedInput events to send
  bool drainPending_ = false, stop_ = false;
  std::chrono::milliseconds delay_{0};
  std::condition_variable wake_;
  std::thread worker_;
};

class classFactory final : public IClassFactory {
 public:
  explicit classFactory(bool hardware) : hardware_(hardware) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The two factories are static: their references do not count.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* t = new (std::nothrow) testEncoder(hardware_);
    if (!t) return E_OUTOFMEMORY;
    const HRESULT hr = t->QueryInterface(iid, out);
    t->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++locks;
    } else {
      --locks;
    }
    return S_OK;
  }

 private:
  const bool hardware_;
};

classFactory softwareFactory(false), hardwareFactory(true);

std::wstring clsidText(const CLSID& c) {
  wchar_t text[64] = {};
  StringFromGUID2(c, text, 64);
  return text;
}

HRESULT registerClass(const CLSID& c, const wchar_t* name, const std::wstring& path) {
  const std::wstring key = L"CLSID\\" + clsidText(c);
  HKEY k = nullptr;
  LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                 static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  r = RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + L"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                      nullptr);
  if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
  static constexpr wchar_t kBoth[] = L"Both";
  r = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  if (r == ERROR_SUCCESS) {
    r = RegSetValueExW(k, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kBoth), sizeof(kBoth));
  }
  RegCloseKey(k);
  return HRESULT_FROM_WIN32(r);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID c, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (c == kSoftwareClass) return softwareFactory.QueryInterface(iid, out);
  if (c == kHardwareClass) return hardwareFactory.QueryInterface(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() { return objects == 0 && locks == 0 ? S_OK : S_FALSE; }

HRESULT STDAPICALLTYPE DllRegisterServer() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return E_FAIL;
  for (const auto& [c, name] : {std::pair{kSoftwareClass, kSoftwareName}, std::pair{kHardwareClass, kHardwareName}}) {
    if (HRESULT hr = registerClass(c, name, path); FAILED(hr)) return hr;
  }
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  HRESULT hr = MFTRegister(kSoftwareClass, MFT_CATEGORY_VIDEO_ENCODER, const_cast<LPWSTR>(kSoftwareName),
                           MFT_ENUM_FLAG_SYNCMFT, 1, &in, 1, &out, nullptr);
  if (FAILED(hr)) return hr;
  IMFAttributes* attrs = nullptr;
  hr = MFCreateAttributes(&attrs, 1);
  if (SUCCEEDED(hr)) hr = attrs->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kHardwareURL);
  if (SUCCEEDED(hr)) {
    hr = MFTRegister(kHardwareClass, MFT_CATEGORY_VIDEO_ENCODER, const_cast<LPWSTR>(kHardwareName),
                     MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT, 1, &in, 1, &out, attrs);
  }
  release(attrs);
  return hr;
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
  MFTUnregister(kSoftwareClass);
  MFTUnregister(kHardwareClass);
  for (const CLSID& c : {kSoftwareClass, kHardwareClass}) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText(c)).c_str());
  }
  return S_OK;
}

}  // extern "C"
