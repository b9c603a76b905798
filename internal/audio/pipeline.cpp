#include "internal/audio/pipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/select.h"

// One lock, mu_, and it is a leaf: held only to read or set closed_ and pumping_,
// never while the source, the encoder or emit runs. So the order pipeline → hub
// → peer, which a packet follows from emit into the viewers' connections, is one
// of calls only: the hub's and the peers' locks are taken with nothing of the
// pipeline's held, and a Close from any of them never waits for a pump.

namespace fernlight::audio {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kBufCap = 19200;  // 200 ms of stereo at 48 kHz
constexpr base::Duration kOwedCap = milliseconds(200);
constexpr base::Duration kSilenceAfter = milliseconds(40);
constexpr base::Duration kPumpPeriod = milliseconds(20);
constexpr std::size_t kOutBytes = 1500;

const base::Error errPumping = base::NewError("the sound pipeline is being pumped already");

}  // namespace

base::Result<std::unique_ptr<Pipeline>> NewPipeline(std::shared_ptr<Source> src, std::shared_ptr<Encoder> enc,
                                                    std::function<void(Packet)> emit) {
  if (!src || !enc || !emit) {
    return base::Fail(base::NewError("a sound pipeline needs a source, an encoder and somewhere to send packets"));
  }
  if (const int rate = src->SampleRate(); rate < 8000 || rate > 384000) {
    return base::Fail(base::NewError("the sound device uses a sample rate this helper cannot convert"));
  }
  if (const int channels = src->ChannelCount(); channels < 1 || channels > 32) {
    return base::Fail(base::NewError("the sound device uses a channel layout this helper cannot convert"));
  }
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(src), std::move(enc), std::move(emit)));
}

Pipeline::Pipeline(std::shared_ptr<Source> src, std::shared_ptr<Encoder> enc, std::function<void(Packet)> emit)
    : src_(std::move(src)),
      enc_(std::move(enc)),
      emit_(std::move(emit)),
      conv_(src_->SampleRate(), src_->ChannelCount()),
      frame_(kFrameFloats),
      out_(kOutBytes) {}

base::Error Pipeline::Pump(base::Duration elapsed) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    if (pumping_) return errPumping;
    pumping_ = true;
  }
  base::Error err = pump(elapsed);
  std::vector<float> dropped;
  std::lock_guard lock(mu_);
  pumping_ = false;
  if (closed_) {
    // Closed meanwhile: whatever the step met, it ends as closed, and the
    // samples it left are dropped as Close would have.
    dropped.swap(buf_);
    return ErrClosed;
  }
  return err;
}

base::Error Pipeline::pump(base::Duration elapsed) {
  auto samples = src_->Read();
  if (!samples) return samples.error();
  if (closed()) return ErrClosed;
  if (!samples->empty()) {
    conv_.convert(*samples, buf_);
    quiet_ = base::Duration(0);
  } else {
    quiet_ += elapsed;
  }
  owed_ = std::min(owed_ + elapsed, kOwedCap);
  if (buf_.size() > kBufCap) {
    const std::size_t excess = (buf_.size() - kBufCap) & ~std::size_t{1};
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  std::size_t taken = 0;
  while (buf_.size() - taken >= kFrameFloats) {
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(taken), kFrameFloats, frame_.begin());
    taken += kFrameFloats;
    if (base::Error err = encodeFrame()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(taken));
      return err;
    }
    owed_ -= kFrameDuration;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(taken));
  if (owed_ < base::Duration(0)) owed_ = base::Duration(0);
  while (quiet_ >= kSilenceAfter && owed_ >= kFrameDuration) {
    const auto end = std::copy(buf_.begin(), buf_.end(), frame_.begin());
    std::fill(end, frame_.end(), 0.0f);
    buf_.clear();
    if (base::Error err = encodeFrame()) return err;
    owed_ -= kFrameDuration;
  }
  return {};
}

base::Error Pipeline::encodeFrame() {
  if (closed()) return ErrClosed;
  auto n = enc_->Encode(frame_, out_);
  if (!n) return n.error();
  if (*n > 0) {
    const std::size_t len = std::min(*n, out_.size());
    Packet p{std::vector<std::uint8_t>(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(len)), kFrameDuration};
    if (closed()) return ErrClosed;
    emit_(std::move(p));
  }
  return {};
}

bool Pipeline::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Error Pipeline::Run(const base::Context& ctx) {
  const auto& clock = ctx.GetClock();
  base::MonoTime last = clock->Monotonic();
  base::MonoTime due = last + kPumpPeriod;
  for (;;) {
    base::Timer tick(clock, due - clock->Monotonic());
    if (base::Select({base::TimerCase(tick), base::DoneCase(ctx)}) == 1) return {};
    const base::MonoTime now = clock->Monotonic();
    // A late tick is not made up for: the next one is a period from the last due
    // time that has not passed yet, as a ticker drops the ticks it could not deliver.
    while (due <= now) due += kPumpPeriod;
    const base::Duration elapsed = now - last;
    last = now;
    if (base::Error err = Pump(elapsed)) {
      if (err.Is(ErrClosed)) return {};
      return err;
    }
  }
}

base::Error Pipeline::Close() {
  std::vector<float> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // A pump under way owns the samples; it drops them on its way out.
    if (!pumping_) dropped.swap(buf_);
  }
  return src_->Close();
}

}  // namespace fernlight::audio
