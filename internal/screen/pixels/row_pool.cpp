#include "internal/screen/pixels/row_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FL_PAUSE() _mm_pause()
#else
#define FL_PAUSE() ((void)0)
#endif

namespace fernlight::screen {

namespace {
// How long an idle worker keeps looking for the next job before it sleeps: a
// frame's passes follow each other within microseconds, and waking a sleeping
// thread costs more than that.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

int RowPool::MachineProcessors() {
  static const int n = [] {
    unsigned c = std::thread::hardware_concurrency();
    return c == 0 ? 1 : static_cast<int>(c);
  }();
  return n;
}

RowPool::RowPool(int processors) : processors_(std::max(processors, 1)) {
  int threads = std::min(processors_, 8) - 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

RowPool::~RowPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    pubGen_.store(gen_ + 1, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

// Takes runs of the current job until none is left. The caller holds a
// place in busy_, so the job's fields stay valid.
void RowPool::drain() {
  for (;;) {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= runs_.size()) return;
    fn_(ctx_, runs_[i]);
    std::lock_guard lock(mu_);
    ++finished_;
  }
}

void RowPool::work() {
  std::size_t seen = 0;
  for (;;) {
    // Spin briefly for the next job, then sleep.
    auto until = std::chrono::steady_clock::now() + kSpin;
    while (pubGen_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
      for (int k = 0; k < 64; ++k) FL_PAUSE();
    }
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return stop_ || gen_ != seen; });
    if (stop_) return;
    seen = gen_;
    ++busy_;
    lock.unlock();
    drain();
    lock.lock();
    --busy_;
    if (busy_ == 0 && finished_ == runs_.size()) done_.notify_one();
  }
}

void RowPool::run(std::span<const RowRange> runs, thunk fn, void* ctx) {
  if (runs.empty()) return;
  if (threads_.empty() || runs.size() == 1) {
    for (RowRange r : runs) fn(ctx, r);
    return;
  }
  std::lock_guard serial(runMu_);
  {
    std::lock_guard lock(mu_);
    runs_ = runs;
    fn_ = fn;
    ctx_ = ctx;
    finished_ = 0;
    next_.store(0, std::memory_order_relaxed);
    ++gen_;
    ++busy_;  // the caller's own place
    pubGen_.store(gen_, std::memory_order_release);
  }
  wake_.notify_all();
  drain();
  std::unique_lock lock(mu_);
  --busy_;
  done_.wait(lock, [&] { return busy_ == 0 && finished_ == runs_.size(); });
  runs_ = {};
  fn_ = nullptr;
  ctx_ = nullptr;
}

RowParts planRows(int lo, int hi, int minRows, int processors) {
  RowParts p;
  int n = hi - lo;
  int workers = std::min(processors, 4);
  if (n < 2 * minRows || workers < 2) return p;
  int chunk = (n + workers - 1) / workers;
  for (int start = lo; start < hi && p.Count < 8; start += chunk) {
    p.Runs[p.Count++] = {start, std::min(start + chunk, hi)};
  }
  return p;
}

}  // namespace fernlight::screen
