// A scripted stand-in for a Media Foundation H.264 encoder transform, for the
// encoder's tests: synchronous (outputs some inputs later) or asynchronous
// (need-input and have-output events that arrive on a fake clock, delayed and
// out of order as the script says), with failures at chosen calls. Every call
// is written to a log.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fake_clock.h"
#include "internal/screen/h264/h264_encoder.h"

namespace fernlight::screen {

inline const char* codecPropertyName(codecProperty p) {
  switch (p) {
    case codecProperty::LowLatencyMode: return "LowLatencyMode";
    case codecProperty::CommonRealTime: return "CommonRealTime";
    case codecProperty::BPictureCount: return "BPictureCount";
    case codecProperty::RateControlMode: return "RateControlMode";
    case codecProperty::MaxBitRate: return "MaxBitRate";
    case codecProperty::MeanBitRate: return "MeanBitRate";
    case codecProperty::GOPSize: return "GOPSize";
    case codecProperty::QualityVsSpeed: return "QualityVsSpeed";
    case codecProperty::ForceKeyFrame: return "ForceKeyFrame";
  }
  return "?";
}

inline const char* mfMessageName(mfMessage m) {
  switch (m) {
    case mfMessage::BeginStreaming: return "BeginStreaming";
    case mfMessage::StartOfStream: return "StartOfStream";
    case mfMessage::EndOfStream: return "EndOfStream";
    case mfMessage::EndStreaming: return "EndStreaming";
    case mfMessage::Flush: return "Flush";
  }
  return "?";
}

// Error values the fake hands back, recognisable by identity.
inline const base::Error errFakeTransform = base::NewError("fake transform failed");

struct fakeTransformScript {
  bool async = false;
  bool attributes = true;     // GetAttributes gives a store
  bool refuseUnlock = false;  // MF_TRANSFORM_ASYNC_UNLOCK is refused
  bool events = true;         // the event generator is there
  bool codecAPI = true;       // ICodecAPI is there
  bool forceKeySupported = true;
  std::vector<codecProperty> refused;  // SetValue fails for these
  // SetValue refuses a mean bit rate above the peak and a peak below the mean,
  // as strict drivers do.
  bool strictPeak = false;
  bool failOutputType = false, failInputType = false;
  bool failStartOfStream = false;
  streamInfo info{};
  // Outputs come this many inputs late (synchronous) or after this delay
  // (asynchronous; one later output may overtake an earlier one when reorder).
  int lag = 0;
  base::Duration outputDelay{};
  base::Duration needInputDelay{};
  bool reorder = false;
  // Output contents: a key picture for a forced key frame, the first picture
  // after a start or flush, and every keyEvery-th (0: never).
  int keyEvery = 0;
  bool keyOnStart = true;
  bool keyAfterFlush = true;         // a start after a flush counts as a start
  bool parameterSetsWithKey = true;  // key pictures carry SPS and PPS
  bool cleanPoint = true;            // key pictures carry the clean-point flag
  bool silent = false;               // never any output
  // Failures by the count of calls of that kind, from 1 (0: never).
  int failInputAt = 0, failOutputAt = 0, failEventAt = 0, failedStatusAt = 0;
  int notAcceptingAt = 0;
  int streamChangeAt = 0;    // the n-th ProcessOutput reports a stream change
  int streamChanges = 1;     // how many in a row from there
  streamInfo changedInfo{};  // the stream info after the change
  bool noNeedInput = false;  // an asynchronous transform that never asks
};

class fakeTransform final : public h264Transform {
 public:
  struct record {
    std::vector<std::string> calls;
    std::vector<std::pair<std::int64_t, std::int64_t>> times;  // of each input
    std::vector<std::uint8_t> lastPicture;
    int outputsRead = 0;
    bool released = false;
  };

  fakeTransform(fakeTransformScript s, std::shared_ptr<record> rec, std::shared_ptr<base::FakeClock> clock = {})
      : s_(std::move(s)), rec_(std::move(rec)), clock_(std::move(clock)) {}

  std::unique_ptr<attributeStore> Attributes() override {
    log("GetAttributes");
    if (!s_.attributes) return nullptr;
    return std::make_unique<attrs>(this);
  }
  base::Error OpenEvents() override {
    log("QueryInterface IMFMediaEventGenerator");
    return s_.events ? base::Error{} : errFakeTransform;
  }
  bool OpenCodecAPI() override {
    log("QueryInterface ICodecAPI");
    return codec_ = s_.codecAPI;
  }
  bool SetCodec(codecProperty p, variantType type, std::uint32_t value) override {
    log(fmt::format("SetValue {} {}", codecPropertyName(p),
                    type == variantType::Bool ? "true" : std::to_string(value)));
    if (!codec_ || std::find(s_.refused.begin(), s_.refused.end(), p) != s_.refused.end()) return false;
    if (p == codecProperty::ForceKeyFrame) forceKey_ = true;
    if (p == codecProperty::MeanBitRate) {
      if (s_.strictPeak && peak_ && value > *peak_) return false;
      mean_ = value;
    }
    if (p == codecProperty::MaxBitRate) {
      if (s_.strictPeak && mean_ && value < *mean_) return false;
      peak_ = value;
    }
    return true;
  }
  bool CodecSupported(codecProperty p) override {
    log(fmt::format("IsSupported {}", codecPropertyName(p)));
    return s_.forceKeySupported;
  }
  base::Error SetOutputType(const videoType& t) override {
    log(fmt::format("SetOutputType H264 {}x{} {}fps {}", t.w, t.h, t.fps, t.bitrate));
    return s_.failOutputType ? errFakeTransform : base::Error{};
  }
  base::Error SetInputType(const videoType& t) override {
    log(fmt::format("SetInputType NV12 {}x{} {}fps", t.w, t.h, t.fps));
    return s_.failInputType ? errFakeTransform : base::Error{};
  }
  streamInfo OutputStreamInfo() override {
    log("GetOutputStreamInfo");
    return s_.info;
  }
  base::Error ProcessMessage(mfMessage m) override {
    log(fmt::format("message {}", mfMessageName(m)));
    if (m == mfMessage::Flush) {
      {
        std::lock_guard lock(mu_);
        outputs_.clear();
      }
      std::lock_guard lock(q_->mu);
      q_->events.clear();
      q_->ready.clear();
      ++q_->generation;
    }
    if (m == mfMessage::Flush) flushed_ = true;
    if (m == mfMessage::StartOfStream) {
      fresh_ = !flushed_ || s_.keyAfterFlush;
      if (s_.failStartOfStream) return errFakeTransform;
      if (s_.async) askInput();
    }
    return {};
  }
  transformInput ProcessInput(std::span<const std::uint8_t> picture, std::int64_t time,
                              std::int64_t duration) override {
    ++inputs_;
    log(fmt::format("ProcessInput {} {}", time, duration));
    rec_->times.emplace_back(time, duration);
    rec_->lastPicture.assign(picture.begin(), picture.end());
    if (inputs_ == s_.failInputAt) return {transformInput::refused, errFakeTransform};
    if (inputs_ == s_.notAcceptingAt) return {transformInput::notAccepting, errFakeTransform};
    const bool key = forceKey_ || (fresh_ && s_.keyOnStart) || (s_.keyEvery > 0 && inputs_ % s_.keyEvery == 0);
    forceKey_ = false;
    fresh_ = false;
    if (s_.silent) {
      if (s_.async) askInput();
      return {};
    }
    std::vector<std::uint8_t> data = {0, 0, 0, 1, 0x09, 0x10};
    if (key && s_.parameterSetsWithKey) data.insert(data.end(), {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE});
    data.insert(data.end(),
                {0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), static_cast<std::uint8_t>(inputs_)});
    pending out{std::move(data), key && s_.cleanPoint};
    if (!s_.async) {
      std::lock_guard lock(mu_);
      outputs_.push_back(std::move(out));
      return {};
    }
    // Under reorder every second output is held back twice as long, so the one
    // after it comes first.
    base::Duration d = s_.outputDelay;
    if (s_.reorder && inputs_ % 2 == 1) d = 2 * s_.outputDelay + std::chrono::milliseconds(1);
    post(d, kEventHaveOutput, std::move(out));
    askInput();
    return {};
  }
  transformOutput ProcessOutput(const streamInfo& info) override {
    ++outputCalls_;
    log(fmt::format("ProcessOutput {}", info.provides ? "provides" : std::to_string(info.size)));
    if (outputCalls_ == s_.failOutputAt) return {.kind = transformOutput::failed, .err = errFakeTransform};
    if (s_.streamChangeAt > 0 && outputCalls_ >= s_.streamChangeAt &&
        outputCalls_ < s_.streamChangeAt + s_.streamChanges) {
      return {.kind = transformOutput::streamChange, .info = s_.changedInfo};
    }
    pending p;
    if (s_.async) {
      // The output whose have-output event came first.
      std::lock_guard lock(q_->mu);
      if (q_->ready.empty()) return {.kind = transformOutput::needMoreInput};
      p = std::move(q_->ready.front());
      q_->ready.pop_front();
    } else {
      std::lock_guard lock(mu_);
      if (outputs_.size() <= static_cast<std::size_t>(s_.lag)) return {.kind = transformOutput::needMoreInput};
      p = std::move(outputs_.front());
      outputs_.pop_front();
    }
    ++rec_->outputsRead;
    return {.kind = transformOutput::picture, .data = std::move(p.data), .cleanPoint = p.clean};
  }
  transformEvent NextEvent() override {
    ++eventCalls_;
    if (eventCalls_ == s_.failEventAt) return {.kind = transformEvent::failed, .err = errFakeTransform};
    std::lock_guard lock(q_->mu);
    if (q_->events.empty()) return {};
    const std::uint32_t type = q_->events.front();
    q_->events.pop_front();
    ++eventsTaken_;
    if (eventsTaken_ == s_.failedStatusAt) {
      return {.kind = transformEvent::failed,
              .err = base::Wrap(fmt::format("encoder event {} failed", type), errFakeTransform)};
    }
    return {.kind = transformEvent::event, .type = type};
  }
  void Release() override {
    log("Release");
    rec_->released = true;
  }

 private:
  struct pending {
    std::vector<std::uint8_t> data;
    bool clean = false;
  };
  struct attrs final : attributeStore {
    explicit attrs(fakeTransform* t) : t_(t) {}
    ~attrs() override { t_->log("attributes released"); }
    std::optional<std::uint32_t> GetUINT32(mfAttribute a) override {
      if (a == mfAttribute::Async) return t_->s_.async ? 1u : 0u;
      return std::nullopt;
    }
    base::Error SetUINT32(mfAttribute a, std::uint32_t v) override {
      const char* n = a == mfAttribute::AsyncUnlock  ? "MF_TRANSFORM_ASYNC_UNLOCK"
                      : a == mfAttribute::LowLatency ? "MF_LOW_LATENCY"
                                                     : "MF_TRANSFORM_ASYNC";
      t_->log(fmt::format("SetUINT32 {} {}", n, v));
      if (a == mfAttribute::AsyncUnlock && t_->s_.refuseUnlock) return errFakeTransform;
      return {};
    }
    fakeTransform* t_;
  };

  void log(std::string s) { rec_->calls.push_back(std::move(s)); }
  void askInput() {
    if (!s_.noNeedInput) post(s_.needInputDelay, kEventNeedInput);
  }
  // The event arrives after d on the fake clock (at once without one), unless
  // a flush came in between. The queue outlives the transform for timers that
  // fire later.
  void post(base::Duration d, std::uint32_t type, std::optional<pending> out = std::nullopt) {
    int gen;
    {
      std::lock_guard lock(q_->mu);
      gen = q_->generation;
    }
    auto push = [q = q_, gen, type, out = std::move(out)]() mutable {
      std::lock_guard lock(q->mu);
      if (gen != q->generation) return;
      if (out) q->ready.push_back(std::move(*out));
      q->events.push_back(type);
    };
    if (clock_ && d > base::Duration::zero()) {
      clock_->Schedule(d, push);
    } else {
      push();
    }
  }

  fakeTransformScript s_;
  std::shared_ptr<record> rec_;
  std::shared_ptr<base::FakeClock> clock_;
  struct eventQueue {
    std::mutex mu;
    std::deque<std::uint32_t> events;
    std::deque<pending> ready;  // outputs announced and not yet read
    int generation = 0;
  };
  std::mutex mu_;
  std::deque<pending> outputs_;
  std::shared_ptr<eventQueue> q_ = std::make_shared<eventQueue>();
  bool codec_ = false, forceKey_ = false, fresh_ = false, flushed_ = false;
  std::optional<std::uint32_t> mean_, peak_;
  int inputs_ = 0, outputCalls_ = 0, eventCalls_ = 0, eventsTaken_ = 0;
};

// Pump timing on a fake clock: each pause moves the clock on.
inline pumpTiming fakePumpTiming(const std::shared_ptr<base::FakeClock>& clock) {
  return {.clock = clock, .sleep = [clock](base::Duration d) { clock->Advance(d); }};
}

}  // namespace fernlight::screen
