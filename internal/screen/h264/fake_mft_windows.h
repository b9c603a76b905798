// A COM stand-in for a Media Foundation H.264 encoder transform, for the Windows
// encoder's tests under Wine: IMFTransform with ICodecAPI and, when asynchronous,
// IMFMediaEventGenerator. Media types, samples, buffers and events are Media
// Foundation's own objects (Wine has them); what the encoder asks is written to
// a log. Outputs are short Annex B pictures whose last byte counts the inputs.
#pragma once

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/win/com_windows.h"

namespace fernlight::screen {

struct fakeMFTScript {
  bool async = false;
  bool provides = false;  // the transform makes its own output samples
  bool forceKey = true;   // IsSupported(CODECAPI_AVEncVideoForceKeyFrame) is S_OK
  int failStatusAt = 0;   // the n-th have-output event carries E_FAIL (0: never)
  int streamChangeAt = 0;      // the n-th ProcessOutput reports a stream change (0: never)
  bool refuseNewType = false;  // the output type offered after it is refused
};

struct fakeMFTLog {
  std::vector<std::string> calls;
  std::map<std::string, std::uint32_t> values;  // codec property -> last value set
  std::vector<std::pair<std::int64_t, std::int64_t>> times;
  std::size_t inputBytes = 0;
  UINT64 outputFrameSize = 0, inputFrameSize = 0, frameRate = 0;
  UINT32 profile = 0, inputStride = 0;
  bool destroyed = false;
};

class fakeMFT final : public IMFTransform, public ICodecAPI, public IMFMediaEventGenerator, public IMFShutdown {
 public:
  fakeMFT(fakeMFTScript s, std::shared_ptr<fakeMFTLog> log) : s_(s), log_(std::move(log)) {
    MFCreateAttributes(attrs_.Put(), 4);
    if (s_.async) attrs_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
  }
  ~fakeMFT() {
    if (s_.async && !shutDown_) log_->calls.push_back("released without Shutdown");
    log_->destroyed = true;
  }

  // IUnknown, shared by the four interfaces.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IMFTransform) {
      *out = static_cast<IMFTransform*>(this);
    } else if (iid == IID_ICodecAPI) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (iid == IID_IMFMediaEventGenerator && s_.async) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else if (iid == IID_IMFShutdown && s_.async) {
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
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    info->dwFlags = s_.provides ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
    info->cbSize = s_.provides ? 0 : 4096;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** a) override {
    *a = attrs_.Get();
    (*a)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** t) override {
    log_->calls.push_back("GetOutputAvailableType");
    if (index > 0) return MF_E_NO_MORE_TYPES;
    if (HRESULT hr = MFCreateMediaType(t); FAILED(hr)) return hr;
    (*t)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    (*t)->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    (*t)->SetUINT64(MF_MT_FRAME_SIZE, log_->outputFrameSize);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* t, DWORD) override {
    noteType("SetInputType", MFVideoFormat_NV12, "NV12", t, log_->inputFrameSize);
    t->GetUINT32(MF_MT_DEFAULT_STRIDE, &log_->inputStride);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* t, DWORD) override {
    noteType("SetOutputType", MFVideoFormat_H264, "H264", t, log_->outputFrameSize);
    if (changed_ && s_.refuseNewType) return MF_E_INVALIDMEDIATYPE;
    t->GetUINT64(MF_MT_FRAME_RATE, &log_->frameRate);
    t->GetUINT32(MF_MT_MPEG2_PROFILE, &log_->profile);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR) override {
    const char* name = m == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING   ? "begin streaming"
                       : m == MFT_MESSAGE_NOTIFY_START_OF_STREAM ? "start of stream"
                       : m == MFT_MESSAGE_NOTIFY_END_OF_STREAM   ? "end of stream"
                       : m == MFT_MESSAGE_NOTIFY_END_STREAMING   ? "end streaming"
                       : m == MFT_MESSAGE_COMMAND_FLUSH          ? "flush"
                                                                 : "other";
    log_->calls.push_back(fmt::format("message {}", name));
    if (m == MFT_MESSAGE_COMMAND_FLUSH) {
      outputs_.clear();
      events_.clear();
    }
    if (m == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
      fresh_ = true;
      if (s_.async) events_.push_back(METransformNeedInput);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    LONGLONG time = 0, duration = 0;
    sample->GetSampleTime(&time);
    sample->GetSampleDuration(&duration);
    log_->times.emplace_back(time, duration);
    DWORD length = 0;
    sample->GetTotalLength(&length);
    log_->inputBytes = length;
    ++inputs_;
    const bool key = fresh_ || forced_;
    fresh_ = forced_ = false;
    std::vector<std::uint8_t> data = {0, 0, 0, 1, 0x09, 0x10};
    if (key && inputs_ == 1) data.insert(data.end(), {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE});
    data.insert(data.end(),
                {0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), static_cast<std::uint8_t>(inputs_)});
    outputs_.push_back({std::move(data), key});
    if (s_.async) {
      events_.push_back(METransformHaveOutput);
      events_.push_back(METransformNeedInput);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override {
    *status = 0;
    if (count != 1) return E_INVALIDARG;
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (++outputCalls_ == s_.streamChangeAt) {
      changed_ = true;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    auto [data, key] = std::move(outputs_.front());
    outputs_.pop_front();
    win::ComPtr<IMFSample> sample;
    if (s_.provides) {
      if (out->pSample) return E_INVALIDARG;
      MFCreateSample(sample.Put());
      win::ComPtr<IMFMediaBuffer> b;
      MFCreateMemoryBuffer(static_cast<DWORD>(data.size()), b.Put());
      sample->AddBuffer(b.Get());
    } else {
      if (!out->pSample) return E_INVALIDARG;
      sample = win::ComPtr<IMFSample>(out->pSample);
    }
    win::ComPtr<IMFMediaBuffer> b;
    sample->GetBufferByIndex(0, b.Put());
    BYTE* p = nullptr;
    DWORD max = 0;
    b->Lock(&p, &max, nullptr);
    if (max < data.size()) {
      b->Unlock();
      return E_INVALIDARG;
    }
    std::copy(data.begin(), data.end(), p);
    b->Unlock();
    b->SetCurrentLength(static_cast<DWORD>(data.size()));
    if (key) sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    if (s_.provides) out->pSample = sample.Detach();
    return S_OK;
  }

  // ICodecAPI.
  HRESULT WINAPI IsSupported(const GUID* api) override {
    return *api == CODECAPI_AVEncVideoForceKeyFrame && !s_.forceKey ? S_FALSE : S_OK;
  }
  HRESULT WINAPI IsModifiable(const GUID*) override { return S_OK; }
  HRESULT WINAPI GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetValue(const GUID* api, VARIANT* v) override {
    const std::string name = propertyName(*api);
    const std::uint32_t value = v->vt == VT_BOOL ? (v->boolVal == VARIANT_TRUE ? 1u : 0u) : v->ulVal;
    log_->calls.push_back(fmt::format("SetValue {} {}", name, value));
    log_->values[name] = value;
    if (*api == CODECAPI_AVEncVideoForceKeyFrame) forced_ = true;
    return S_OK;
  }
  HRESULT WINAPI RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT WINAPI UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT WINAPI SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFMediaEventGenerator: events made by Media Foundation, handed out without waiting.
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** ev) override {
    if (!(flags & MF_EVENT_FLAG_NO_WAIT)) return E_INVALIDARG;
    if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    const MediaEventType type = events_.front();
    events_.pop_front();
    HRESULT status = S_OK;
    if (type == METransformHaveOutput && ++haveOutputs_ == s_.failStatusAt) status = E_FAIL;
    return MFCreateMediaEvent(type, GUID_NULL, status, nullptr, ev);
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }

  // IMFShutdown (asynchronous only).
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    log_->calls.push_back("Shutdown");
    shutDown_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* st) override {
    if (!shutDown_) return MF_E_INVALIDREQUEST;
    *st = MFSHUTDOWN_COMPLETED;
    return S_OK;
  }

 private:
  void noteType(const char* call, const GUID& want, const char* wantName, IMFMediaType* t, UINT64& size) {
    GUID sub{};
    t->GetGUID(MF_MT_SUBTYPE, &sub);
    log_->calls.push_back(fmt::format("{} {}", call, sub == want ? wantName : "?"));
    t->GetUINT64(MF_MT_FRAME_SIZE, &size);
  }
  static std::string propertyName(const GUID& g) {
    const std::pair<GUID, const char*> names[] = {
        {CODECAPI_AVLowLatencyMode, "LowLatencyMode"},
        {CODECAPI_AVEncCommonRealTime, "RealTime"},
        {CODECAPI_AVEncMPVDefaultBPictureCount, "BPictureCount"},
        {CODECAPI_AVEncCommonRateControlMode, "RateControlMode"},
        {CODECAPI_AVEncCommonMaxBitRate, "MaxBitRate"},
        {CODECAPI_AVEncCommonMeanBitRate, "MeanBitRate"},
        {CODECAPI_AVEncMPVGOPSize, "GOPSize"},
        {CODECAPI_AVEncCommonQualityVsSpeed, "QualityVsSpeed"},
        {CODECAPI_AVEncVideoForceKeyFrame, "ForceKeyFrame"},
    };
    for (const auto& [guid, name] : names)
      if (guid == g) return name;
    return "?";
  }

  fakeMFTScript s_;
  std::shared_ptr<fakeMFTLog> log_;
  std::atomic<ULONG> refs_{1};
  win::ComPtr<IMFAttributes> attrs_;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> outputs_;
  std::deque<MediaEventType> events_;
  bool fresh_ = false, forced_ = false, shutDown_ = false, changed_ = false;
  int inputs_ = 0, haveOutputs_ = 0, outputCalls_ = 0;
};

// A new fake, its one reference the caller's.
inline win::ComPtr<IMFTransform> newFakeMFT(fakeMFTScript s, std::shared_ptr<fakeMFTLog> log) {
  return win::ComPtr<IMFTransform>::Adopt(new fakeMFT(s, std::move(log)));
}

}  // namespace fernlight::screen
