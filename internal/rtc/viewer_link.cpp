#include "internal/rtc/viewer_link.h"

#include <algorithm>
#include <utility>

namespace fernlight::rtc {
namespace {

const base::Error errBackedUp = base::NewError("control channel is backed up; frame dropped");
const base::Error errTextBackedUp = base::NewError("control channel is backed up; text dropped");

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

void DrainMeter::Note(base::MonoTime now, const ChannelDrain& d) {
  if (!start_) {
    start_ = now;
    startDrain_ = d;
    return;
  }
  const base::Duration span = now - *start_;
  if (span < kDrainWindow) return;
  // A link's counts never go back; one that does (a new connection) starts anew.
  const std::uint64_t acked = d.Carried >= startDrain_.Carried ? d.Carried - startDrain_.Carried : 0;
  const base::Duration busy = d.Busy >= startDrain_.Busy ? d.Busy - startDrain_.Busy : base::Duration::zero();
  saturated_ = 2 * busy >= span;
  if (busy > base::Duration::zero() && (saturated_ || acked >= kMinDrainSample)) {
    rate_ = static_cast<std::int64_t>(double(acked) * 1e9 / double(busy.count()));
  }
  start_ = now;
  startDrain_ = d;
}

ViewerLink::ViewerLink(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::RealClock()) {}

base::Error ViewerLink::SendText(std::string_view text) {
  if (Buffered() > kMaxReplyBacklog) return errTextBackedUp;
  noteTransfer(text.size());
  return ChannelSend(bytesOf(text), true);
}

base::Error ViewerLink::SendBinary(std::span<const std::uint8_t> data) {
  if (Buffered() > kMaxBacklog) return errBackedUp;
  return ChannelSend(data, false);
}

bool ViewerLink::QueueText(std::string text) {
  queued q;
  q.size = text.size();
  q.text = std::move(text);
  return queue(std::move(q), false, false);
}

bool ViewerLink::QueuePicture(std::string frameText, std::shared_ptr<const std::vector<std::uint8_t>> data, bool) {
  queued q;
  q.what = queued::kind::kPicture;
  q.size = frameText.size() + data->size();
  q.text = std::move(frameText);
  q.data = std::move(data);
  const std::optional<ChannelDrain> d = Drain();
  {
    std::lock_guard lock(outMu_);
    look(d);
    if (slot_) ++replaced_;
    slot_ = std::move(q);
    if (std::exchange(draining_, true)) return true;
  }
  Post([this] { drain(); });
  return true;
}

bool ViewerLink::QueueSample(std::shared_ptr<const std::vector<std::uint8_t>> accessUnit, bool key,
                             base::Duration duration) {
  queued q;
  q.what = queued::kind::kSample;
  q.size = accessUnit->size();
  q.data = std::move(accessUnit);
  q.duration = duration;
  return queue(std::move(q), true, key);
}

bool ViewerLink::queue(queued item, bool picture, bool key) {
  const std::size_t buffered = Buffered();
  {
    std::lock_guard lock(outMu_);
    if (picture && resync_ && !key) return false;
    if (buffered + outBytes_ > kMaxBacklog) {
      if (picture) resync_ = true;
      return false;
    }
    if (picture) resync_ = false;
    if (picture && key) {
      lastKey_ = clock_->Monotonic();
      lossKey_ = false;
    }
    outBytes_ += item.size;
    out_.push_back(std::move(item));
    if (std::exchange(draining_, true)) return true;
  }
  Post([this] { drain(); });
  return true;
}

std::size_t ViewerLink::waiting(const std::optional<ChannelDrain>& d) const { return d ? d->Waiting : Buffered(); }

void ViewerLink::look(const std::optional<ChannelDrain>& d) {
  drainKnown_ = d.has_value();
  if (d) meter_.Note(clock_->Monotonic(), *d);
}

std::size_t ViewerLink::pictureRoom() const {
  if (!slot_) return 0;
  const std::int64_t rate = meter_.Rate();
  // What is in flight, a round trip of the rate, has left the link's queue.
  const double ahead = std::chrono::duration<double>(kPictureAhead + leastRTT_).count();
  const auto room = static_cast<std::size_t>(std::min<double>(double(rate) * ahead, kMaxPictureAhead));
  // Nothing waiting (or, on a link whose drain is known, only a few texts)
  // always lets it go.
  const std::size_t least = drainKnown_ ? kLittleWaiting : 1;
  return std::max(room > slot_->size ? room - slot_->size + 1 : 1, least);
}

std::size_t ViewerLink::lastPictureAhead(const std::optional<ChannelDrain>& d) const {
  // Counts that went back (a new association) hold no picture of ours.
  if (!d || lastPictureEnd_ <= d->Acknowledged || d->Acknowledged + d->Waiting < lastPictureEnd_) return 0;
  const std::size_t ahead = static_cast<std::size_t>(lastPictureEnd_ - d->Acknowledged);
  const auto inFlight =
      static_cast<std::size_t>(double(meter_.Rate()) * std::chrono::duration<double>(leastRTT_).count());
  return ahead > inFlight + kLittleWaiting ? ahead - inFlight - kLittleWaiting : 0;
}

bool ViewerLink::transferring(base::MonoTime now) const { return transferUntil_ && now < *transferUntil_; }

bool ViewerLink::pictureMayGo(const std::optional<ChannelDrain>& d, base::MonoTime now) const {
  if (!slot_ || waiting(d) >= pictureRoom()) return false;
  if (transferring(now) && now < nextPictureAt_) return false;
  return lastPictureAhead(d) == 0;
}

std::size_t ViewerLink::pictureBelow(const std::optional<ChannelDrain>& d, base::MonoTime now) const {
  if (!slot_ || (transferring(now) && now < nextPictureAt_)) return 0;  // the capture tick's look
  const std::size_t w = waiting(d);
  const std::size_t last = lastPictureAhead(d);
  return std::min(pictureRoom(), last > 0 ? (w > last ? w - last + 1 : 1) : w + 1);
}

void ViewerLink::notePicture(const std::optional<ChannelDrain>& d, const queued& item, base::MonoTime now) {
  if (!d) return;
  // Where its last byte lies among everything the channel took.
  lastPictureEnd_ = d->Acknowledged + d->Waiting + item.size;
  const std::int64_t rate = meter_.Rate();
  if (transferring(now) && rate > 0) {
    nextPictureAt_ = now + std::chrono::duration_cast<base::Duration>(
                               std::chrono::duration<double>(double(item.size) / (double(rate) * kPictureShare)));
  }
}

void ViewerLink::noteTransfer(std::size_t bytes) {
  if (bytes < kTransferMessage) return;
  const base::MonoTime now = clock_->Monotonic();
  std::lock_guard lock(outMu_);
  transferUntil_ = now + kTransferHold;
}

void ViewerLink::NoteReceived(std::size_t bytes) { noteTransfer(bytes); }

void ViewerLink::SendWaiting() {
  const std::optional<ChannelDrain> d = Drain();
  std::size_t room = 0;
  {
    std::lock_guard lock(outMu_);
    look(d);
    if (draining_ || !slot_) return;
    const base::MonoTime now = clock_->Monotonic();
    if (!pictureMayGo(d, now)) {
      room = pictureBelow(d, now);
      if (room == 0) return;
    } else {
      draining_ = true;
    }
  }
  if (room > 0) {
    AwaitDrain(room);
  } else {
    Post([this] { drain(); });
  }
}

void ViewerLink::drain() {
  for (;;) {
    queued item;
    bool fromQueue = false, picture = false;
    const std::optional<ChannelDrain> d = Drain();
    std::size_t room = 0;
    {
      std::lock_guard lock(outMu_);
      look(d);
      const base::MonoTime now = clock_->Monotonic();
      if (!out_.empty()) {
        item = std::move(out_.front());
        out_.pop_front();
        fromQueue = true;
      } else if (pictureMayGo(d, now)) {
        item = std::move(*slot_);
        slot_.reset();
        picture = true;
        notePicture(d, item, now);
      } else {
        draining_ = false;
        room = pictureBelow(d, now);
      }
    }
    if (!fromQueue && !picture) {
      if (room > 0) AwaitDrain(room);
      return;
    }
    switch (item.what) {
      case queued::kind::kText: (void)SendText(item.text); break;
      case queued::kind::kPicture: {
        const bool whole = sendPicture(item);
        std::lock_guard lock(outMu_);
        resync_ = !whole;
        break;
      }
      case queued::kind::kSample: (void)WriteSample(*item.data, item.duration); break;
    }
    if (fromQueue) {
      std::lock_guard lock(outMu_);
      outBytes_ -= item.size;
    }
  }
}

// One look at the backlog for both: a frame text must never go without the
// bytes it announces, or the viewer waits for them instead of the next picture.
bool ViewerLink::sendPicture(const queued& item) {
  if (Buffered() > kMaxBacklog) return false;
  // Nothing went: the channel is not open, and the viewer has lost nothing.
  if (ChannelSend(bytesOf(item.text), true)) return true;
  return !ChannelSend(*item.data, false);
}

void ViewerLink::RequestLossKeyframe() {
  std::lock_guard lock(outMu_);
  lossKey_ = true;
}

bool ViewerLink::NeedsKeyframe() {
  if (WantsKeyframe()) return true;
  const base::MonoTime now = clock_->Monotonic();
  {
    std::lock_guard lock(outMu_);
    if (lossKey_ && (!lastKey_ || now - *lastKey_ >= kLossKeyEvery)) {
      lossKey_ = false;
      return true;
    }
    if (!resync_ || draining_) return false;
  }
  return Buffered() <= kMaxBacklog / 4;
}

DrainFigures ViewerLink::DrainFeedback() {
  const std::optional<ChannelDrain> d = Drain();
  DrainFigures f = LinkFigures();
  std::lock_guard lock(outMu_);
  look(d);
  if (f.RTT > base::Duration::zero() && (leastRTT_ == base::Duration::zero() || f.RTT < leastRTT_)) leastRTT_ = f.RTT;
  // While a file moves, the pictures' share of it.
  f.Estimate = transferring(clock_->Monotonic()) ? static_cast<std::int64_t>(double(meter_.Rate()) * 8 * kPictureShare)
                                                 : meter_.Rate() * 8;
  // A link that carries nothing while it has work is known to be full too.
  if (meter_.Saturated()) f.Estimate = std::max(f.Estimate, kCarriedNothing);
  return f;
}

std::uint64_t ViewerLink::ReplacedPictures() {
  std::lock_guard lock(outMu_);
  return replaced_;
}

}  // namespace fernlight::rtc
