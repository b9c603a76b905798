#include "internal/screen/h264/h264_encoder.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/screen/pixels/nv12.h"
#include "internal/screen/pixels/scale.h"

namespace fernlight::screen {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultFPS = 30;
constexpr std::int64_t kDefaultBitrate = 4'000'000;
constexpr int kTestPictures = 4;
constexpr std::uint8_t kTestGrey = 128;
constexpr base::Duration kWaitInput = 100ms;
constexpr base::Duration kWaitOutput = 50ms;
constexpr base::Duration kPollPause = 500us;
// A synchronous transform that keeps reporting stream changes gives nothing
// for this picture after this many in a row.
constexpr int kStreamChangeLimit = 8;

const base::Error errClosed = base::NewError("encoder closed");

std::uint32_t ui4(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

int nalType(std::span<const std::uint8_t> unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }

}  // namespace

void forEachNAL(std::span<const std::uint8_t> data, const std::function<void(std::span<const std::uint8_t>)>& visit) {
  const std::size_t n = data.size();
  std::optional<std::size_t> start;
  std::size_t i = 0;
  while (i + 2 < n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start) {
        std::size_t end = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        if (end > *start) visit(data.subspan(*start, end - *start));
      }
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (start && *start < n) visit(data.subspan(*start));
}

EncodeOutput parameterSets::fixKeyframe(std::vector<std::uint8_t> data, bool key) {
  bool idr = false, hasSPS = false;
  forEachNAL(data, [&](std::span<const std::uint8_t> unit) {
    switch (nalType(unit)) {
      case kNALIDR: idr = true; break;
      case kNALSPS:
        hasSPS = true;
        sps.assign(unit.begin(), unit.end());
        break;
      case kNALPPS: pps.assign(unit.begin(), unit.end()); break;
    }
  });
  key = key || idr;
  if (idr && !hasSPS && !sps.empty() && !pps.empty()) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<std::uint8_t> out;
    out.reserve(8 + sps.size() + pps.size() + data.size());
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), pps.begin(), pps.end());
    out.insert(out.end(), data.begin(), data.end());
    return {std::move(out), key};
  }
  return {std::move(data), key};
}

base::Result<std::unique_ptr<H264Encoder>> H264Encoder::Open(std::unique_ptr<h264Transform> transform,
                                                             h264Options opt) {
  std::unique_ptr<H264Encoder> e(new H264Encoder());
  e->t_ = std::move(transform);
  e->w_ = opt.width + (opt.width % 2);
  e->h_ = opt.height + (opt.height % 2);
  e->fps_ = opt.fps > 0 ? opt.fps : kDefaultFPS;
  e->bitrate_ = opt.bitrate > 0 ? opt.bitrate : kDefaultBitrate;
  e->name_ = std::move(opt.name);
  e->vendor_ = std::move(opt.vendor);
  e->device_ = std::move(opt.device);
  e->hardware_ = opt.hardware;
  e->timing_ = std::move(opt.timing);
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<H264Encoder>> {
    e->Close();
    return base::Fail(std::move(err));
  };
  if (base::Error err = e->unlock()) return fail(std::move(err));
  e->configure(ProfileOf(opt.preset));
  if (base::Error err = e->startStreaming()) return fail(std::move(err));
  if (e->async_) {
    if (base::Error err = e->selfTest()) return fail(std::move(err));
  }
  return e;
}

H264Encoder::~H264Encoder() { Close(); }

base::Error H264Encoder::unlock() {
  std::unique_ptr<attributeStore> attrs = t_->Attributes();
  if (!attrs) {
    if (hardware_) return base::NewError("a hardware encoder without attributes cannot be unlocked");
    return {};
  }
  if (auto async = attrs->GetUINT32(mfAttribute::Async); async && *async != 0) {
    async_ = true;
    if (base::Error err = attrs->SetUINT32(mfAttribute::AsyncUnlock, 1)) {
      return base::Wrap("MF_TRANSFORM_ASYNC_UNLOCK", std::move(err));
    }
  }
  base::Ignore(attrs->SetUINT32(mfAttribute::LowLatency, 1), "an optional hint");
  if (async_) {
    if (base::Error err = t_->OpenEvents()) return base::Wrap("an asynchronous encoder without events", std::move(err));
  }
  return {};
}

void H264Encoder::configure(const Profile& profile) {
  codecAPI_ = t_->OpenCodecAPI();
  if (!codecAPI_) return;
  t_->SetCodec(codecProperty::LowLatencyMode, variantType::Bool, 1);
  t_->SetCodec(codecProperty::CommonRealTime, variantType::Bool, 1);
  t_->SetCodec(codecProperty::BPictureCount, variantType::UI4, 0);
  const bool peak =
      hardware_ && t_->SetCodec(codecProperty::RateControlMode, variantType::UI4, kRateControlPeakConstrainedVBR);
  if (!peak) t_->SetCodec(codecProperty::RateControlMode, variantType::UI4, kRateControlCBR);
  if (peak) t_->SetCodec(codecProperty::MaxBitRate, variantType::UI4, ui4(bitrate_ * 3 / 2));
  t_->SetCodec(codecProperty::MeanBitRate, variantType::UI4, ui4(bitrate_));
  t_->SetCodec(codecProperty::GOPSize, variantType::UI4, ui4(2 * static_cast<std::int64_t>(fps_)));
  t_->SetCodec(codecProperty::QualityVsSpeed, variantType::UI4, ui4(profile.QualityVsSpeed));
  forceKeySupported_ = t_->CodecSupported(codecProperty::ForceKeyFrame);
}

base::Error H264Encoder::startStreaming() {
  const videoType out{.h264 = true, .w = w_, .h = h_, .fps = fps_, .bitrate = bitrate_};
  if (base::Error err = t_->SetOutputType(out)) return err;
  if (base::Error err =
          t_->SetInputType(videoType{.h264 = false, .w = w_, .h = h_, .fps = fps_, .bitrate = bitrate_})) {
    return err;
  }
  info_ = t_->OutputStreamInfo();
  if (info_.size == 0) info_.size = static_cast<std::uint32_t>(w_) * static_cast<std::uint32_t>(h_);
  base::Error begin = t_->ProcessMessage(mfMessage::BeginStreaming);
  base::Error start = t_->ProcessMessage(mfMessage::StartOfStream);
  if (async_ && begin) return base::Wrap("begin streaming", std::move(begin));
  if (async_ && start) return base::Wrap("start of stream", std::move(start));
  const std::size_t cw = static_cast<std::size_t>(w_ + 1) / 2, ch = static_cast<std::size_t>(h_ + 1) / 2;
  nv12_.assign(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) + 2 * cw * ch, 0);
  return {};
}

base::Error H264Encoder::selfTest() {
  std::fill(nv12_.begin(), nv12_.end(), kTestGrey);
  std::optional<EncodeOutput> got;
  for (int i = 0; i < kTestPictures && !got; ++i) {
    auto res = feed(i == 0);
    if (!res) return base::Wrap("test picture", res.error());
    if (!res->Data.empty()) got = std::move(*res);
  }
  if (!got) return base::NewError("the encoder gave nothing back for its test pictures");
  bool sps = !params_.sps.empty();
  forEachNAL(got->Data, [&](std::span<const std::uint8_t> unit) { sps = sps || nalType(unit) == kNALSPS; });
  if (!sps) return base::NewError("the encoder's test output has no parameter sets");
  restart();
  fed_ = false;
  nv12Valid_ = false;
  return {};
}

void H264Encoder::Close() {
  if (!t_) return;
  base::Ignore(t_->ProcessMessage(mfMessage::EndOfStream), "the transform is released next");
  base::Ignore(t_->ProcessMessage(mfMessage::EndStreaming), "the transform is released next");
  t_->Release();
  t_.reset();
}

base::Result<EncodeOutput> H264Encoder::Encode(const Frame& frame, bool key) {
  if (!t_) return base::Fail(errClosed);
  if ((frame.Width != w_ && frame.Width != w_ - 1) || (frame.Height != h_ && frame.Height != h_ - 1)) {
    return base::Fail(base::NewError(
        fmt::format("frame {}x{} does not match the encoder's {}x{}", frame.Width, frame.Height, w_, h_)));
  }
  const bool full = !nv12Valid_ || frame.Width != nv12W_ || frame.Height != nv12H_;
  const RowRange rows = changedRows(frame, full);
  const int lo = std::max(rows.Lo, 0), hi = std::min(rows.Hi, frame.Height);
  if (lo < hi) {
    if (!pool_) pool_ = std::make_unique<RowPool>();
    BGRAToNV12Rows(frame.BGRA, frame.Stride, frame.Width, frame.Height, nv12_, lo, hi, pool_.get());
  }
  nv12Valid_ = true;
  nv12W_ = frame.Width;
  nv12H_ = frame.Height;
  auto res = feed(key);
  if (res) fed_ = true;
  return res;
}

base::Result<EncodeOutput> H264Encoder::EncodeLast() {
  if (!t_) return base::Fail(errClosed);
  if (!fed_) return EncodeOutput{};
  return feed(false);
}

base::Result<EncodeOutput> H264Encoder::EncodeLastKey() {
  if (!t_) return base::Fail(errClosed);
  if (!fed_) return EncodeOutput{};
  return feed(true);
}

base::Result<std::vector<EncodeOutput>> H264Encoder::TakeLate() {
  if (!t_) return base::Fail(errClosed);
  if (async_) {
    if (base::Error err = pump(false, false, base::Duration::zero())) return base::Fail(std::move(err));
  } else if (fed_) {
    auto out = drain();
    if (!out) return base::Fail(out.error());
    if (*out) ready_.push_back(std::move(**out));
  }
  std::vector<EncodeOutput> late(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
  ready_.clear();
  return late;
}

bool H264Encoder::SetBitrate(std::int64_t bps) {
  if (bps <= 0 || !t_) return false;
  // Never a mean above the peak, which strict drivers refuse: going up the peak
  // moves first, going down the mean.
  const bool up = bps > bitrate_;
  if (hardware_ && up) t_->SetCodec(codecProperty::MaxBitRate, variantType::UI4, ui4(bps * 3 / 2));
  if (!t_->SetCodec(codecProperty::MeanBitRate, variantType::UI4, ui4(bps))) return false;
  bitrate_ = bps;
  if (hardware_ && !up) t_->SetCodec(codecProperty::MaxBitRate, variantType::UI4, ui4(bps * 3 / 2));
  return true;
}

void H264Encoder::TunePreset(const Profile& profile) {
  if (t_) t_->SetCodec(codecProperty::QualityVsSpeed, variantType::UI4, ui4(profile.QualityVsSpeed));
}

base::Result<EncodeOutput> H264Encoder::feed(bool key) {
  if (key) {
    if (async_ && !forceKeySupported_) return feedUntilKey();
    if (!forceKeySupported_ || !t_->SetCodec(codecProperty::ForceKeyFrame, variantType::UI4, 1)) restart();
  }
  return async_ ? feedAsync() : feedSync();
}

void H264Encoder::restart() {
  // A transform that refuses these fails the next feed, and that is reported.
  base::Ignore(t_->ProcessMessage(mfMessage::Flush), "the next feed reports it");
  base::Ignore(t_->ProcessMessage(mfMessage::StartOfStream), "the next feed reports it");
  needInput_ = 0;
  ready_.clear();
}

base::Result<transformInput::Kind> H264Encoder::input() {
  constexpr std::int64_t kSecond = 10'000'000;  // in 100 ns
  transformInput in = t_->ProcessInput(nv12_, frame_ * kSecond / fps_, kSecond / fps_);
  if (in.kind == transformInput::noSample) return base::Fail(std::move(in.err));
  ++frame_;
  if (in.kind == transformInput::refused || (in.kind == transformInput::notAccepting && !async_)) {
    return base::Fail(base::Wrap("ProcessInput", std::move(in.err)));
  }
  return in.kind;
}

base::Result<EncodeOutput> H264Encoder::feedSync() {
  if (auto in = input(); !in) return base::Fail(in.error());
  auto out = drain();
  if (!out) return base::Fail(out.error());
  return out->value_or(EncodeOutput{});
}

base::Result<H264Encoder::outputStep> H264Encoder::processOutput() {
  transformOutput r = t_->ProcessOutput(info_);
  switch (r.kind) {
    case transformOutput::needMoreInput: return outputStep{};
    case transformOutput::streamChange:
      info_.provides = r.info.provides;
      if (r.info.size != 0) info_.size = r.info.size;
      return outputStep{.out = std::nullopt, .streamChanged = true};
    case transformOutput::failed: return base::Fail(std::move(r.err));
    case transformOutput::picture: break;
  }
  return outputStep{.out = params_.fixKeyframe(std::move(r.data), r.cleanPoint)};
}

base::Result<std::optional<EncodeOutput>> H264Encoder::drain() {
  for (int i = 0; i < kStreamChangeLimit; ++i) {
    auto step = processOutput();
    if (!step) return base::Fail(step.error());
    if (!step->streamChanged) return std::move(step->out);
  }
  return std::optional<EncodeOutput>{};
}

base::Result<std::optional<EncodeOutput>> H264Encoder::outputOnce() {
  for (int i = 0; i < 2; ++i) {
    auto step = processOutput();
    if (!step) return base::Fail(step.error());
    if (!step->streamChanged) return std::move(step->out);
  }
  return std::optional<EncodeOutput>{};
}

base::MonoTime H264Encoder::now() const {
  if (timing_.clock) return timing_.clock->Monotonic();
  return base::MonoTime(std::chrono::steady_clock::now().time_since_epoch());
}

base::Error H264Encoder::pump(bool wantInput, bool wantOutput, base::Duration wait) {
  const base::MonoTime deadline = now() + wait;
  bool got = false;
  for (;;) {
    if (wantInput && needInput_ > 0) return {};
    if (wantOutput && got) return {};
    transformEvent ev = t_->NextEvent();
    if (ev.kind == transformEvent::failed) return ev.err;
    if (ev.kind == transformEvent::none) {
      if (now() >= deadline) return {};
      if (timing_.sleep) {
        timing_.sleep(kPollPause);
      } else {
        std::this_thread::sleep_for(kPollPause);
      }
      continue;
    }
    if (ev.type == kEventNeedInput) {
      ++needInput_;
    } else if (ev.type == kEventHaveOutput) {
      auto out = outputOnce();
      if (!out) return out.error();
      if (*out) {
        ready_.push_back(std::move(**out));
        got = true;
      }
    }
  }
}

base::Result<EncodeOutput> H264Encoder::feedAsync() {
  if (base::Error err = pump(true, false, kWaitInput)) return base::Fail(std::move(err));
  if (needInput_ > 0) {
    auto in = input();
    if (!in) return base::Fail(in.error());
    if (*in == transformInput::notAccepting) {
      needInput_ = 0;
    } else {
      --needInput_;
    }
    if (base::Error err = pump(false, true, kWaitOutput)) return base::Fail(std::move(err));
  }
  if (ready_.empty()) return EncodeOutput{};
  EncodeOutput out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

base::Result<EncodeOutput> H264Encoder::feedUntilKey() {
  ready_.clear();
  for (int i = 0; i < kKeyFeedLimit; ++i) {
    auto res = feedAsync();
    if (!res) return res;
    if (res->Key) {
      ready_.clear();
      return res;
    }
  }
  return base::Fail(base::NewError(fmt::format("no keyframe from {} after {} pictures", name_, kKeyFeedLimit)));
}

}  // namespace fernlight::screen
