// A data channel's far end that takes a fixed number of bytes a second of a
// test's own clock: what was handed to it waits in order until the clock has
// moved on far enough for its last byte, and each message's arrival is kept
// with the time it was handed over and the time it arrived; what arrived is
// what its far end acknowledged, at once. Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/rtc/viewer_link.h"

namespace fernlight::rtc::testing {

class DrainedChannel {
 public:
  struct Arrival {
    std::string what;
    base::MonoTime sent, at;
  };

  DrainedChannel(std::shared_ptr<base::FakeClock> clock, std::int64_t bytesPerSecond)
      : clock_(std::move(clock)), rate_(bytesPerSecond), last_(clock_->Monotonic()) {}

  // From now on; 0 stops the drain.
  void SetRate(std::int64_t bytesPerSecond) {
    std::lock_guard lock(mu_);
    advance();
    rate_ = bytesPerSecond;
  }
  void Take(std::string what, std::size_t bytes) {
    std::lock_guard lock(mu_);
    advance();
    if (queue_.empty()) busyFrom_ = clock_->Monotonic();
    waiting_ += bytes;
    queue_.push_back({std::move(what), bytes, clock_->Monotonic()});
  }
  // What has not arrived by now.
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    advance();
    return waiting_;
  }
  // The bytes that arrived, the time in which something waited, and what waits.
  ChannelDrain Drain() {
    std::lock_guard lock(mu_);
    advance();
    return {delivered_, busy_, waiting_};
  }
  // What arrived since the last call.
  std::vector<Arrival> Arrived() {
    std::lock_guard lock(mu_);
    advance();
    return std::exchange(arrived_, {});
  }

 private:
  struct pending {
    std::string what;
    std::size_t left;
    base::MonoTime sent;
  };
  void advance() {
    const base::MonoTime now = clock_->Monotonic();
    base::MonoTime at = last_;
    last_ = now;
    if (queue_.empty()) return;
    if (rate_ <= 0) {
      countBusy(now);
      return;
    }
    while (!queue_.empty()) {
      pending& p = queue_.front();
      const auto need = base::Duration(static_cast<std::int64_t>(double(p.left) * 1e9 / double(rate_)));
      if (at + need > now) {
        const auto part = std::min(static_cast<std::size_t>(double((now - at).count()) * double(rate_) / 1e9), p.left);
        p.left -= part;
        waiting_ -= std::min(part, waiting_);
        delivered_ += part;
        countBusy(now);
        // The part of a byte not drained yet counts from here.
        last_ = at + base::Duration(static_cast<std::int64_t>(double(part) * 1e9 / double(rate_)));
        return;
      }
      at += need;
      waiting_ -= std::min(p.left, waiting_);
      delivered_ += p.left;
      arrived_.push_back({std::move(p.what), p.sent, std::max(at, p.sent)});
      queue_.pop_front();
    }
    countBusy(at);
  }
  // Something waited from the last time counted (or what came since) until t.
  void countBusy(base::MonoTime t) {
    const base::MonoTime from = std::max(busyUntil_, busyFrom_);
    if (t > from) busy_ += t - from;
    busyUntil_ = std::max(busyUntil_, t);
  }

  const std::shared_ptr<base::FakeClock> clock_;
  std::mutex mu_;
  std::int64_t rate_;
  base::MonoTime last_;
  std::size_t waiting_ = 0;
  std::uint64_t delivered_ = 0;
  base::Duration busy_{0};
  base::MonoTime busyFrom_{}, busyUntil_{};
  std::deque<pending> queue_;
  std::vector<Arrival> arrived_;
};

}  // namespace fernlight::rtc::testing
