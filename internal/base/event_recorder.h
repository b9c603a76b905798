// For tests (fl_base_testing) of the cores that report by events (PollEvent
// until empty): what a core reported, drained as the test goes and picked out
// by type.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

namespace fernlight::base {

// Event is the core's std::variant of events.
template <class Event>
struct EventRecorder {
  std::vector<Event> events;

  template <class Core>
  void Take(Core* core) {
    if (!core) return;
    while (auto e = core->PollEvent()) events.push_back(std::move(*e));
  }
  template <class T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  std::size_t Count() const {
    return All<T>().size();
  }
};

}  // namespace fernlight::base
