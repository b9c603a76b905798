#include "internal/rtc/viewer_link.h"

#include <utility>

namespace fernlight::rtc {
namespace {

const base::Error errBackedUp = base::NewError("control channel is backed up; frame dropped");
const base::Error errTextBackedUp = base::NewError("control channel is backed up; text dropped");

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

base::Error ViewerLink::SendText(std::string_view text) {
  if (Buffered() > kMaxReplyBacklog) return errTextBackedUp;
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

bool ViewerLink::QueuePicture(std::string frameText, std::shared_ptr<const std::vector<std::uint8_t>> data, bool key) {
  queued q;
  q.what = queued::kind::kPicture;
  q.size = frameText.size() + data->size();
  q.text = std::move(frameText);
  q.data = std::move(data);
  return queue(std::move(q), true, key);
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

void ViewerLink::drain() {
  for (;;) {
    queued item;
    {
      std::lock_guard lock(outMu_);
      if (out_.empty()) {
        draining_ = false;
        return;
      }
      item = std::move(out_.front());
      out_.pop_front();
    }
    switch (item.what) {
      case queued::kind::kText: (void)SendText(item.text); break;
      case queued::kind::kPicture:
        if (!sendPicture(item)) {
          std::lock_guard lock(outMu_);
          resync_ = true;
        }
        break;
      case queued::kind::kSample: (void)WriteSample(*item.data, item.duration); break;
    }
    std::lock_guard lock(outMu_);
    outBytes_ -= item.size;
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

bool ViewerLink::NeedsKeyframe() {
  if (WantsKeyframe()) return true;
  {
    std::lock_guard lock(outMu_);
    if (!resync_ || draining_) return false;
  }
  return Buffered() <= kMaxBacklog / 4;
}

}  // namespace fernlight::rtc
