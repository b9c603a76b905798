#include "internal/screen/h264/h264_transform_windows.h"

#include <codecapi.h>
#include <mferror.h>
#include <objbase.h>
#include <strmif.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/screen/com_result.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::screen {

namespace {

constexpr UINT32 kEnumHardware = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;  // 0x44
constexpr UINT32 kEnumSoftware = MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER;   // 0x41

std::uint32_t code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

const GUID& attributeGUID(mfAttribute a) {
  switch (a) {
    case mfAttribute::Async: return MF_TRANSFORM_ASYNC;
    case mfAttribute::AsyncUnlock: return MF_TRANSFORM_ASYNC_UNLOCK;
    case mfAttribute::LowLatency: return MF_LOW_LATENCY;
  }
  return MF_LOW_LATENCY;
}

GUID propertyGUID(codecProperty p) {
  switch (p) {
    case codecProperty::LowLatencyMode: return CODECAPI_AVLowLatencyMode;
    case codecProperty::CommonRealTime: return CODECAPI_AVEncCommonRealTime;
    case codecProperty::BPictureCount: return CODECAPI_AVEncMPVDefaultBPictureCount;
    case codecProperty::RateControlMode: return CODECAPI_AVEncCommonRateControlMode;
    case codecProperty::MaxBitRate: return CODECAPI_AVEncCommonMaxBitRate;
    case codecProperty::MeanBitRate: return CODECAPI_AVEncCommonMeanBitRate;
    case codecProperty::GOPSize: return CODECAPI_AVEncMPVGOPSize;
    case codecProperty::QualityVsSpeed: return CODECAPI_AVEncCommonQualityVsSpeed;
    case codecProperty::ForceKeyFrame: return CODECAPI_AVEncVideoForceKeyFrame;
  }
  return CODECAPI_AVEncCommonMeanBitRate;
}

MFT_MESSAGE_TYPE messageType(mfMessage m) {
  switch (m) {
    case mfMessage::BeginStreaming: return MFT_MESSAGE_NOTIFY_BEGIN_STREAMING;
    case mfMessage::StartOfStream: return MFT_MESSAGE_NOTIFY_START_OF_STREAM;
    case mfMessage::EndOfStream: return MFT_MESSAGE_NOTIFY_END_OF_STREAM;
    case mfMessage::EndStreaming: return MFT_MESSAGE_NOTIFY_END_STREAMING;
    case mfMessage::Flush: return MFT_MESSAGE_COMMAND_FLUSH;
  }
  return MFT_MESSAGE_COMMAND_FLUSH;
}

UINT64 pack(std::uint32_t high, std::uint32_t low) { return (static_cast<UINT64>(high) << 32) | low; }

// GetAllocatedString as UTF-8; empty when the call fails or gives no text.
std::string allocatedString(IMFAttributes* a, const GUID& key) {
  LPWSTR text = nullptr;
  UINT32 length = 0;
  if (FAILED(a->GetAllocatedString(key, &text, &length)) || !text) return {};
  std::string out = win::ToUTF8(std::wstring_view(text, length));
  CoTaskMemFree(text);
  return out;
}

// GetStringLength as a presence test.
bool hasString(IMFAttributes* a, const GUID& key) {
  UINT32 length = 0;
  return SUCCEEDED(a->GetStringLength(key, &length));
}

std::optional<std::uint32_t> getUINT32(IMFAttributes* a, const GUID& key) {
  UINT32 v = 0;
  if (FAILED(a->GetUINT32(key, &v))) return std::nullopt;
  return v;
}

class mfAttributes final : public attributeStore {
 public:
  explicit mfAttributes(win::ComPtr<IMFAttributes> a) : a_(std::move(a)) {}
  std::optional<std::uint32_t> GetUINT32(mfAttribute k) override { return getUINT32(a_.Get(), attributeGUID(k)); }
  base::Error SetUINT32(mfAttribute k, std::uint32_t v) override {
    if (const HRESULT hr = a_->SetUINT32(attributeGUID(k), v); FAILED(hr)) return hresultFailure(code(hr));
    return {};
  }

 private:
  win::ComPtr<IMFAttributes> a_;
};

class mfTransform final : public h264Transform {
 public:
  mfTransform(win::ComPtr<IMFTransform> t, win::ComPtr<IMFActivate> activate)
      : t_(std::move(t)), activate_(std::move(activate)) {}
  ~mfTransform() override { Release(); }

  std::unique_ptr<attributeStore> Attributes() override {
    win::ComPtr<IMFAttributes> a;
    if (FAILED(t_->GetAttributes(a.Put())) || !a) return nullptr;
    return std::make_unique<mfAttributes>(std::move(a));
  }

  base::Error OpenEvents() override {
    if (const HRESULT hr = t_->QueryInterface(IID_IMFMediaEventGenerator, events_.PutVoid()); FAILED(hr)) {
      return hresultFailure(code(hr));
    }
    return {};
  }

  bool OpenCodecAPI() override { return SUCCEEDED(t_->QueryInterface(IID_ICodecAPI, codec_.PutVoid())) && codec_; }

  bool SetCodec(codecProperty p, variantType type, std::uint32_t value) override {
    if (!codec_) return false;
    VARIANT v{};
    if (type == variantType::Bool) {
      v.vt = VT_BOOL;
      v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      v.vt = VT_UI4;
      v.ulVal = value;
    }
    const GUID guid = propertyGUID(p);
    return SUCCEEDED(codec_->SetValue(&guid, &v));
  }

  bool CodecSupported(codecProperty p) override {
    const GUID guid = propertyGUID(p);
    return codec_ && codec_->IsSupported(&guid) == S_OK;
  }

  base::Error SetOutputType(const videoType& t) override { return setType(t); }
  base::Error SetInputType(const videoType& t) override { return setType(t); }

  streamInfo OutputStreamInfo() override {
    MFT_OUTPUT_STREAM_INFO info{};
    (void)t_->GetOutputStreamInfo(0, &info);
    return {.provides = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0, .size = info.cbSize};
  }

  base::Error ProcessMessage(mfMessage m) override {
    if (const HRESULT hr = t_->ProcessMessage(messageType(m), 0); FAILED(hr)) return hresultFailure(code(hr));
    return {};
  }

  transformInput ProcessInput(std::span<const std::uint8_t> picture, std::int64_t time,
                              std::int64_t duration) override {
    auto made = newSample(static_cast<DWORD>(picture.size()));
    if (!made) return {transformInput::noSample, made.error()};
    auto& [sample, buffer] = *made;
    BYTE* data = nullptr;
    DWORD maxLength = 0, current = 0;
    if (const HRESULT hr = buffer->Lock(&data, &maxLength, &current); FAILED(hr)) {
      return {transformInput::noSample, hresultFailure("Lock", code(hr))};
    }
    std::memcpy(data, picture.data(), std::min<std::size_t>(picture.size(), maxLength));
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(picture.size()));
    buffer.Reset();
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    const HRESULT hr = t_->ProcessInput(0, sample.Get(), 0);
    if (hr == MF_E_NOTACCEPTING) return {transformInput::notAccepting, hresultFailure(code(hr))};
    if (FAILED(hr)) return {transformInput::refused, hresultFailure(code(hr))};
    return {};
  }

  transformOutput ProcessOutput(const streamInfo& info) override {
    win::ComPtr<IMFSample> ours;
    if (!info.provides) {
      auto made = newSample(info.size);
      if (!made) return {.kind = transformOutput::failed, .err = made.error()};
      ours = std::move(made->first);
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    out.pSample = ours.Get();
    DWORD status = 0;
    const HRESULT hr = t_->ProcessOutput(0, 1, &out, &status);
    if (out.pEvents) out.pEvents->Release();
    // The transform's own sample comes with a reference for us.
    win::ComPtr<IMFSample> theirs;
    if (info.provides) theirs = win::ComPtr<IMFSample>::Adopt(out.pSample);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return {.kind = transformOutput::needMoreInput};
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      // The transform's new output type, as it offers it now.
      win::ComPtr<IMFMediaType> type;
      HRESULT th = t_->GetOutputAvailableType(0, 0, type.Put());
      if (SUCCEEDED(th) && !type) th = E_POINTER;
      if (FAILED(th)) {
        return {.kind = transformOutput::failed, .err = hresultFailure("GetOutputAvailableType", code(th))};
      }
      if (th = t_->SetOutputType(0, type.Get(), 0); FAILED(th)) {
        return {.kind = transformOutput::failed,
                .err = hresultFailure("SetOutputType after a stream change", code(th))};
      }
      return {.kind = transformOutput::streamChange, .info = OutputStreamInfo()};
    }
    if (FAILED(hr)) return {.kind = transformOutput::failed, .err = hresultFailure("ProcessOutput", code(hr))};
    IMFSample* sample = info.provides ? theirs.Get() : ours.Get();
    if (!sample) return {.kind = transformOutput::needMoreInput};
    return readSample(sample);
  }

  transformEvent NextEvent() override {
    if (!events_) return {.kind = transformEvent::failed, .err = hresultFailure("GetEvent", code(E_POINTER))};
    win::ComPtr<IMFMediaEvent> ev;
    const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.Put());
    if (hr == MF_E_NO_EVENTS_AVAILABLE) return {};
    if (FAILED(hr) || !ev) return {.kind = transformEvent::failed, .err = hresultFailure("GetEvent", code(hr))};
    MediaEventType type = 0;
    if (const HRESULT th = ev->GetType(&type); FAILED(th)) {
      return {.kind = transformEvent::failed, .err = hresultFailure("event type", code(th))};
    }
    HRESULT status = S_OK;
    if (SUCCEEDED(ev->GetStatus(&status)) && FAILED(status)) {
      return {.kind = transformEvent::failed,
              .err = hresultFailure(fmt::format("encoder event {} failed", type), code(status))};
    }
    return {.kind = transformEvent::event, .type = static_cast<std::uint32_t>(type)};
  }

  void Release() override {
    events_.Reset();
    codec_.Reset();
    // Whoever made an asynchronous transform shuts it down before letting it go:
    // its own threads and event queue end there.
    if (t_) {
      win::ComPtr<IMFShutdown> shutdown;
      if (SUCCEEDED(t_->QueryInterface(IID_IMFShutdown, shutdown.PutVoid())) && shutdown) {
        (void)shutdown->Shutdown();
      }
    }
    t_.Reset();
    if (activate_) {
      activate_->ShutdownObject();
      activate_.Reset();
    }
  }

 private:
  // The H.264 output type or the NV12 input type of this size, made and set.
  base::Error setType(const videoType& t) {
    auto mt = newMediaType();
    if (!mt) return mt.error();
    IMFMediaType* m = mt->Get();
    m->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    m->SetGUID(MF_MT_SUBTYPE, t.h264 ? MFVideoFormat_H264 : MFVideoFormat_NV12);
    if (t.h264) m->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(t.bitrate));
    m->SetUINT64(MF_MT_FRAME_SIZE, pack(t.w, t.h));
    m->SetUINT64(MF_MT_FRAME_RATE, pack(t.fps, 1));
    m->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (t.h264) {
      m->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
    } else {
      m->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
      m->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(t.w));
    }
    m->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(1, 1));
    const HRESULT hr = t.h264 ? t_->SetOutputType(0, m, 0) : t_->SetInputType(0, m, 0);
    if (FAILED(hr)) {
      return hresultFailure(
          fmt::format("{}({} {}x{})", t.h264 ? "SetOutputType" : "SetInputType", t.h264 ? "H264" : "NV12", t.w, t.h),
          code(hr));
    }
    return {};
  }

  base::Result<win::ComPtr<IMFMediaType>> newMediaType() {
    const auto& mf = mfLibrary();
    win::ComPtr<IMFMediaType> mt;
    const HRESULT hr = mf.createMediaType ? mf.createMediaType(mt.Put()) : E_NOTIMPL;
    if (FAILED(hr)) return base::Fail(hresultFailure("MFCreateMediaType", code(hr)));
    return mt;
  }

  // A sample holding one memory buffer of size bytes; both references are the caller's.
  base::Result<std::pair<win::ComPtr<IMFSample>, win::ComPtr<IMFMediaBuffer>>> newSample(DWORD size) {
    const auto& mf = mfLibrary();
    win::ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = mf.createMemoryBuffer ? mf.createMemoryBuffer(size, buffer.Put()) : E_NOTIMPL;
    if (FAILED(hr)) return base::Fail(hresultFailure("MFCreateMemoryBuffer", code(hr)));
    win::ComPtr<IMFSample> sample;
    hr = mf.createSample ? mf.createSample(sample.Put()) : E_NOTIMPL;
    if (FAILED(hr)) return base::Fail(hresultFailure("MFCreateSample", code(hr)));
    if (hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) return base::Fail(hresultFailure("AddBuffer", code(hr)));
    return std::pair{std::move(sample), std::move(buffer)};
  }

  transformOutput readSample(IMFSample* sample) {
    win::ComPtr<IMFMediaBuffer> buffer;
    if (const HRESULT hr = sample->ConvertToContiguousBuffer(buffer.Put()); FAILED(hr)) {
      return {.kind = transformOutput::failed, .err = hresultFailure("ConvertToContiguousBuffer", code(hr))};
    }
    BYTE* data = nullptr;
    DWORD maxLength = 0, current = 0;
    if (const HRESULT hr = buffer->Lock(&data, &maxLength, &current); FAILED(hr)) {
      return {.kind = transformOutput::failed, .err = hresultFailure("Lock(output)", code(hr))};
    }
    transformOutput out{.kind = transformOutput::picture};
    out.data.assign(data, data + current);
    buffer->Unlock();
    const auto clean = getUINT32(sample, MFSampleExtension_CleanPoint);
    out.cleanPoint = clean && *clean != 0;
    return out;
  }

  win::ComPtr<IMFTransform> t_;
  win::ComPtr<IMFActivate> activate_;
  win::ComPtr<ICodecAPI> codec_;
  win::ComPtr<IMFMediaEventGenerator> events_;
};

std::string guidText(const GUID& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

}  // namespace

const mfProcedures& mfLibrary() {
  static const mfProcedures procs = [] {
    const HMODULE mf = win::SystemModule(L"mfplat.dll");
    return mfProcedures{
        .startup = win::Procedure<decltype(&MFStartup)>(mf, "MFStartup"),
        .enumEx = win::Procedure<decltype(&MFTEnumEx)>(mf, "MFTEnumEx"),
        .createSample = win::Procedure<decltype(&MFCreateSample)>(mf, "MFCreateSample"),
        .createMemoryBuffer = win::Procedure<decltype(&MFCreateMemoryBuffer)>(mf, "MFCreateMemoryBuffer"),
        .createMediaType = win::Procedure<decltype(&MFCreateMediaType)>(mf, "MFCreateMediaType"),
    };
  }();
  return procs;
}

base::Error startMF() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] {
    // The thread stays in the apartment: Media Foundation is never shut down.
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const auto& mf = mfLibrary();
    if (!mf.startup || !mf.enumEx) {
      err = base::Wrap("MFStartup", base::NewError("Media Foundation is not installed on this system"));
      return;
    }
    if (const HRESULT hr = mf.startup(MF_VERSION, MFSTARTUP_FULL); FAILED(hr)) {
      err = hresultFailure("MFStartup", code(hr));
    }
  });
  return err;
}

std::unique_ptr<h264Transform> newMFTransform(win::ComPtr<IMFTransform> transform, win::ComPtr<IMFActivate> activate) {
  return std::make_unique<mfTransform>(std::move(transform), std::move(activate));
}

EncoderCandidate describeActivate(IMFAttributes* a, bool hardware) {
  EncoderCandidate c;
  c.Name = allocatedString(a, MFT_FRIENDLY_NAME_Attribute);
  if (c.Name.empty()) c.Name = "H.264 encoder";
  c.Hardware = hardware || hasString(a, MFT_ENUM_HARDWARE_URL_Attribute);
  if (c.Hardware) {
    c.Vendor = allocatedString(a, kMFTEnumHardwareVendorID);
    // The driver's transform class and the device it runs on.
    GUID clsid{};
    const std::string cls = SUCCEEDED(a->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) ? guidText(clsid) : "";
    const std::string url = allocatedString(a, MFT_ENUM_HARDWARE_URL_Attribute);
    if (!cls.empty() || !url.empty()) c.Device = fmt::format("{} {} {}", c.Name, cls, url);
  }
  return c;
}

base::Result<std::vector<EncoderCandidate>> mfPlatform::Enumerate(bool hardware) {
  const auto& mf = mfLibrary();
  if (!mf.enumEx) return base::Fail(hresultFailure("MFTEnumEx", code(E_NOTIMPL)));
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** list = nullptr;
  UINT32 count = 0;
  if (const HRESULT hr = mf.enumEx(MFT_CATEGORY_VIDEO_ENCODER, hardware ? kEnumHardware : kEnumSoftware, nullptr,
                                   &output, &list, &count);
      FAILED(hr)) {
    return base::Fail(hresultFailure("MFTEnumEx", code(hr)));
  }
  std::vector<EncoderCandidate> found;
  for (UINT32 i = 0; i < count; ++i) {
    if (!list[i]) continue;
    found.push_back(describeActivate(list[i], hardware));
    candidates_.push_back(found.back());
    activates_.push_back(win::ComPtr<IMFActivate>::Adopt(list[i]));
  }
  CoTaskMemFree(list);
  return found;
}

base::Result<std::unique_ptr<Encoder>> mfPlatform::Open(std::size_t index, const EncoderRequest& req) {
  if (index >= activates_.size()) return base::Fail(base::NewError("no such encoder"));
  return openCandidate(candidates_[index], activates_[index].Get(), req);
}

base::Result<std::unique_ptr<Encoder>> openCandidate(const EncoderCandidate& c, IMFActivate* activate,
                                                     const EncoderRequest& req) {
  win::ComPtr<IMFTransform> t;
  if (const HRESULT hr = activate->ActivateObject(IID_IMFTransform, t.PutVoid()); FAILED(hr)) {
    return base::Fail(hresultFailure("ActivateObject", code(hr)));
  }
  win::ComPtr<IMFActivate> held;
  if (c.Hardware) held = win::ComPtr<IMFActivate>(activate);
  auto enc = H264Encoder::Open(newMFTransform(std::move(t), std::move(held)), h264Options{.name = c.Name,
                                                                                          .vendor = c.Vendor,
                                                                                          .hardware = c.Hardware,
                                                                                          .device = c.Device,
                                                                                          .width = req.Width,
                                                                                          .height = req.Height,
                                                                                          .fps = req.FPS,
                                                                                          .bitrate = req.Bitrate,
                                                                                          .preset = req.Preset});
  if (!enc) return base::Fail(enc.error());
  return std::unique_ptr<Encoder>(std::move(*enc));
}

base::Result<std::unique_ptr<Encoder>> NewVideoEncoder(const EncoderRequest& req) {
  mfPlatform platform;
  return newVideoEncoderWith(platform, req, EncoderPolicy(), processHardwareFailures());
}

}  // namespace fernlight::screen
