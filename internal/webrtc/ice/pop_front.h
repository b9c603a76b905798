// The front of a sans-I/O layer's output queue, taken; none when it is empty.
#pragma once

#include <deque>
#include <optional>
#include <utility>

namespace fernlight::webrtc {

template <class T>
std::optional<T> PopFront(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  std::optional<T> front(std::move(queue.front()));
  queue.pop_front();
  return front;
}

}  // namespace fernlight::webrtc
