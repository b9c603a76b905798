// The front of a queue, taken; none when it is empty. What a sans-I/O layer's
// Poll calls hand out of their output queues.
#pragma once

#include <deque>
#include <optional>
#include <utility>

namespace fernlight::base {

template <class T>
std::optional<T> PopFront(std::deque<T>& queue) {
  // One object returned from every path: GCC 12 warns of a moved optional that
  // may be read uninitialized otherwise (its bug 80635).
  std::optional<T> front;
  if (!queue.empty()) {
    front.emplace(std::move(queue.front()));
    queue.pop_front();
  }
  return front;
}

}  // namespace fernlight::base
