// Spent buffers kept for the next ones, rather than freed and allocated (and
// faulted in) again for every packet or message; within bounds, so that a burst
// or one large buffer is not kept for ever. Not thread-safe: an owner shared by
// threads holds its own lock around it.
#pragma once

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace fernlight::base {

struct BufferPoolLimits {
  std::size_t buffers = std::numeric_limits<std::size_t>::max();       // how many are kept
  std::size_t bytes = std::numeric_limits<std::size_t>::max();         // their capacities, added up
  std::size_t buffer_bytes = std::numeric_limits<std::size_t>::max();  // one's capacity
};

// B is a std::vector, or a type with Capacity() and Clear() of its own.
template <class B>
class BufferPool {
 public:
  explicit BufferPool(BufferPoolLimits limits = {}) : limits_(limits) {}

  // A kept buffer, empty with its capacity; a new empty one when none is kept.
  B Take() {
    if (kept_.empty()) return B{};
    B b = std::move(kept_.back());
    kept_.pop_back();
    bytes_ -= capacityOf(b);
    return b;
  }

  // Keeps b, emptied, for a later Take: true when kept, false when it has no
  // capacity or keeping it would pass a limit (then it is let go).
  bool Give(B&& b) {
    const std::size_t c = capacityOf(b);
    if (c == 0 || c > limits_.buffer_bytes || kept_.size() >= limits_.buffers || c > limits_.bytes - bytes_) {
      return false;
    }
    clear(b);
    bytes_ += c;
    kept_.push_back(std::move(b));
    return true;
  }

  std::size_t size() const { return kept_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  static std::size_t capacityOf(const B& b) {
    if constexpr (requires { b.capacity(); }) {
      return b.capacity();
    } else {
      return b.Capacity();
    }
  }
  static void clear(B& b) {
    if constexpr (requires { b.clear(); }) {
      b.clear();
    } else {
      b.Clear();
    }
  }

  BufferPoolLimits limits_;
  std::vector<B> kept_;
  std::size_t bytes_ = 0;
};

}  // namespace fernlight::base
