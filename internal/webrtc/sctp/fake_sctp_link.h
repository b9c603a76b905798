// For tests: two SCTP ends (associations or data-channel transports) wired in
// memory. Packets wait in one queue per direction and are handed over by Deliver;
// time is a fake clock that Run moves forward in usrsctp's steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/sctp/sctp_association.h"

namespace fernlight::webrtc::testing {

// usrsctp's clock is one for the process and only moves forward, so every test of
// the process shares this one fake time.
inline base::MonoTime& FakeNow() {
  static base::MonoTime now{std::chrono::hours(1)};
  return now;
}

template <class End>
class FakeSctpLink {
 public:
  using Packet = std::vector<std::uint8_t>;

  // Packets on their way; tests may look at them, change them or drop them.
  std::deque<Packet> a_to_b;
  std::deque<Packet> b_to_a;
  // Set to see (and change) every packet as it is delivered; false drops it.
  std::function<bool(Packet&, bool from_a)> filter;
  End* a = nullptr;
  End* b = nullptr;
  // The time this link runs on: the shared fake time, or one of a test thread's own.
  base::MonoTime* now = &FakeNow();

  SctpAssociation::PacketSink SinkOfA() {
    return [this](std::span<const std::uint8_t> p) { a_to_b.emplace_back(p.begin(), p.end()); };
  }
  SctpAssociation::PacketSink SinkOfB() {
    return [this](std::span<const std::uint8_t> p) { b_to_a.emplace_back(p.begin(), p.end()); };
  }

  // Hands over queued packets, alternating directions, until none is left. Packets
  // for an end that is gone are lost.
  void Deliver() {
    for (int i = 0; i < 1'000'000 && (!a_to_b.empty() || !b_to_a.empty()); ++i) {
      if (!a_to_b.empty()) Hand(a_to_b, b, true);
      if (!b_to_a.empty()) Hand(b_to_a, a, false);
    }
  }

  // Moves the fake time on by d, firing due timeouts and delivering as it goes.
  void Run(base::Duration d) {
    base::MonoTime end = *now + d;
    Deliver();
    while (*now < end) {
      *now = std::min(end, *now + SctpAssociation::kTick);
      Tick();
    }
  }

  // Runs until done() holds, at most for limit; whether it held.
  template <class Pred>
  bool RunUntil(Pred done, base::Duration limit = std::chrono::seconds(10)) {
    base::MonoTime end = *now + limit;
    Deliver();
    while (!done()) {
      if (*now >= end) return false;
      *now = std::min(end, *now + SctpAssociation::kTick);
      Tick();
    }
    return true;
  }

 private:
  void Tick() {
    for (End* e : {a, b}) {
      if (!e) continue;
      auto due = e->NextTimeout();
      if (due && *due <= *now) e->HandleTimeout(*now);
    }
    Deliver();
  }

  void Hand(std::deque<Packet>& q, End* to, bool from_a) {
    Packet p = std::move(q.front());
    q.pop_front();
    if (filter && !filter(p, from_a)) return;
    if (to) to->HandleInput(p);
  }
};

}  // namespace fernlight::webrtc::testing
