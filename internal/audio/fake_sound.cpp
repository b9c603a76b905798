#include "internal/audio/fake_sound.h"

#include <algorithm>

namespace fernlight::audio {

base::Result<std::vector<float>> FakeSource::Read() {
  reads_.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (err_) return base::Fail(err_);
  if (queued_.empty()) return std::vector<float>{};
  std::vector<float> out = std::move(queued_.front());
  queued_.pop_front();
  return out;
}

base::Error FakeSource::Close() {
  std::lock_guard lock(mu_);
  return closes_.fetch_add(1) == 0 ? closeErr_ : base::Error();
}

void FakeSource::Queue(std::vector<float> samples) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(samples));
}

void FakeSource::SetReadHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeSource::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

void FakeSource::SetCloseError(base::Error err) {
  std::lock_guard lock(mu_);
  closeErr_ = std::move(err);
}

base::Result<std::size_t> FakeEncoder::Encode(std::span<const float> samples, std::span<std::uint8_t> out) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (err_) return base::Fail(err_);
  frames_.emplace_back(samples.begin(), samples.end());
  const std::size_t n = std::min(size_, out.size());
  std::fill_n(out.begin(), n, static_cast<std::uint8_t>(frames_.size()));
  return n;
}

void FakeEncoder::SetPacketSize(std::size_t n) {
  std::lock_guard lock(mu_);
  size_ = n;
}

void FakeEncoder::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

void FakeEncoder::SetEncodeHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::vector<float>> FakeEncoder::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

}  // namespace fernlight::audio
