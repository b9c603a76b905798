// A small set of long-lived worker threads for the row work of the pixel code
// (scaling and NV12 conversion), so that a frame does not pay for starting
// threads. The Streamer owns one; the pixel functions take it as a parameter and
// run on the calling thread alone when given none.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace fernlight::screen {

// Half-open row range [Lo, Hi).
struct RowRange {
  int Lo = 0, Hi = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// A row range cut into at most 8 runs, in order.
struct RowParts {
  std::array<RowRange, 8> Runs{};
  int Count = 0;
  std::span<const RowRange> View() const { return {Runs.data(), static_cast<std::size_t>(Count)}; }
};

class RowPool {
 public:
  // The number of logical processors the process started with (read once).
  static int MachineProcessors();

  // processors is what the row splitting is planned for; the pool keeps
  // min(processors, 8) - 1 threads, the caller of Run being the last worker.
  explicit RowPool(int processors = MachineProcessors());
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  int Processors() const { return processors_; }

  // Runs f(run) for every run, the calling thread taking its share, and returns
  // when all are done. Calls from several threads are served one after another;
  // f must not call Run itself.
  template <class F>
  void Run(std::span<const RowRange> runs, F&& f) {
    using Fn = std::remove_reference_t<F>;
    run(
        runs, [](void* ctx, RowRange r) { (*static_cast<Fn*>(ctx))(r); }, &f);
  }

 private:
  using thunk = void (*)(void*, RowRange);
  void run(std::span<const RowRange> runs, thunk fn, void* ctx);
  void work();
  void drain();

  int processors_;
  std::mutex runMu_;  // one Run at a time
  std::mutex mu_;     // guards the job below and the sleeping workers
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current job; its runs are handed out through next_.
  std::span<const RowRange> runs_;
  thunk fn_ = nullptr;
  void* ctx_ = nullptr;
  std::size_t gen_ = 0;       // guarded by mu_; counts jobs
  std::size_t busy_ = 0;      // workers inside the current job, guarded by mu_
  std::size_t finished_ = 0;  // runs done, guarded by mu_
  bool stop_ = false;
  alignas(64) std::atomic_size_t next_{0};
  alignas(64) std::atomic_size_t pubGen_{0};  // gen_ for spinning workers
  std::vector<std::thread> threads_;
};

// Runs f over [lo, hi) either at once on the calling thread or cut into runs
// on the pool: at most min(processors, 4) runs, and only from 2 * minRows rows on.
RowParts planRows(int lo, int hi, int minRows, int processors);

template <class F>
void parallelRows(RowPool* pool, int lo, int hi, int minRows, F&& f) {
  RowParts p = planRows(lo, hi, minRows, pool ? pool->Processors() : 1);
  if (p.Count == 0) {
    f(lo, hi);
    return;
  }
  pool->Run(p.View(), [&f](RowRange r) { f(r.Lo, r.Hi); });
}

}  // namespace fernlight::screen
