#include "internal/audio/loopback.h"

#include <utility>

namespace fernlight::audio {

LoopbackSource::~LoopbackSource() { base::Ignore(Close(), "closing only stops and joins the capture task"); }

base::Result<std::vector<float>> LoopbackSource::Read() {
  std::lock_guard lock(mu_);
  if (err_) return base::Fail(err_);
  return std::exchange(held_, {});
}

base::Error LoopbackSource::Close() {
  stop_.Set();
  std::lock_guard lock(closing_);
  task_.Join();
  return {};
}

void LoopbackSource::started(int rate, int channels) {
  rate_ = rate;
  channels_ = channels;
}

void LoopbackSource::hold(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  held_.insert(held_.end(), samples.begin(), samples.end());
  const std::size_t cap = static_cast<std::size_t>(rate_) * static_cast<std::size_t>(channels_);
  if (held_.size() > cap) held_.erase(held_.begin(), held_.end() - static_cast<std::ptrdiff_t>(cap));
}

void LoopbackSource::fail(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

}  // namespace fernlight::audio
