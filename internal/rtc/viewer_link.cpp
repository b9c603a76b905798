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

void DrainMeter::Note(base::MonoTime now, std::uint64_t sent, std::size_t waiting) {
  // What waits was all handed over; a look racing a send may see its bytes
  // waiting before they are counted as sent, so what left never goes back.
  left_ = std::max(left_, sent - std::min<std::uint64_t>(sent, waiting));
  if (!start_) {
    start_ = lastLook_ = now;
    startLeft_ = left_;
    lastWaiting_ = waiting;
    return;
  }
  if (lastWaiting_ > 0 && now > *lastLook_) busy_ += now - *lastLook_;
  lastLook_ = now;
  lastWaiting_ = waiting;
  const base::Duration span = now - *start_;
  if (span < kDrainWindow) return;
  if (busy_ > base::Duration::zero()) {
    rate_ = static_cast<std::int64_t>(double(left_ - startLeft_) * 1e9 / double(busy_.count()));
  }
  saturated_ = 2 * busy_ >= span;
  start_ = now;
  startLeft_ = left_;
  busy_ = base::Duration::zero();
}

ViewerLink::ViewerLink(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::RealClock()) {}

base::Error ViewerLink::send(std::span<const std::uint8_t> data, bool isText) {
  sent_ += data.size();
  base::Error err = ChannelSend(data, isText);
  if (err) sent_ -= data.size();
  return err;
}

base::Error ViewerLink::SendText(std::string_view text) {
  if (Buffered() > kMaxReplyBacklog) return errTextBackedUp;
  return send(bytesOf(text), true);
}

base::Error ViewerLink::SendBinary(std::span<const std::uint8_t> data) {
  if (Buffered() > kMaxBacklog) return errBackedUp;
  return send(data, false);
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
  const std::size_t buffered = Buffered();
  {
    std::lock_guard lock(outMu_);
    look(buffered);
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
    outBytes_ += item.size;
    out_.push_back(std::move(item));
    if (std::exchange(draining_, true)) return true;
  }
  Post([this] { drain(); });
  return true;
}

void ViewerLink::look(std::size_t buffered) { meter_.Note(clock_->Monotonic(), sent_.load(), buffered); }

bool ViewerLink::pictureMayGo(std::size_t buffered) const {
  if (!slot_) return false;
  if (buffered == 0) return true;
  const std::int64_t rate = meter_.Rate();
  const auto ahead = static_cast<std::size_t>(
      std::min<double>(double(rate) * std::chrono::duration<double>(kPictureAhead).count(), kMaxPictureAhead));
  return buffered + slot_->size <= ahead;
}

void ViewerLink::SendWaiting() {
  const std::size_t buffered = Buffered();
  {
    std::lock_guard lock(outMu_);
    look(buffered);
    if (draining_ || !pictureMayGo(buffered)) return;
    draining_ = true;
  }
  Post([this] { drain(); });
}

void ViewerLink::drain() {
  for (;;) {
    queued item;
    bool fromQueue = false;
    const std::size_t buffered = Buffered();
    {
      std::lock_guard lock(outMu_);
      look(buffered);
      if (!out_.empty()) {
        item = std::move(out_.front());
        out_.pop_front();
        fromQueue = true;
      } else if (pictureMayGo(buffered)) {
        item = std::move(*slot_);
        slot_.reset();
      } else {
        draining_ = false;
        return;
      }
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
  if (send(bytesOf(item.text), true)) return true;
  return !send(*item.data, false);
}

bool ViewerLink::NeedsKeyframe() {
  if (WantsKeyframe()) return true;
  {
    std::lock_guard lock(outMu_);
    if (!resync_ || draining_) return false;
  }
  return Buffered() <= kMaxBacklog / 4;
}

DrainFigures ViewerLink::DrainFeedback() {
  const std::size_t buffered = Buffered();
  DrainFigures f = LinkFigures();
  std::lock_guard lock(outMu_);
  look(buffered);
  // A link that carries nothing while something waits is known to be full too.
  if (meter_.Saturated()) f.Estimate = std::max<std::int64_t>(meter_.Rate() * 8, 1);
  return f;
}

std::uint64_t ViewerLink::ReplacedPictures() {
  std::lock_guard lock(outMu_);
  return replaced_;
}

}  // namespace fernlight::rtc
