#include "internal/rtc/viewer_link.h"

#include <utility>

namespace fernlight::rtc {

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
        if (!SendText(item.text)) (void)SendBinary(*item.data);
        break;
      case queued::kind::kSample: (void)WriteSample(*item.data, item.duration); break;
    }
    std::lock_guard lock(outMu_);
    outBytes_ -= item.size;
  }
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
