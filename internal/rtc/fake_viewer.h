// A viewer's end for tests of what answers viewers through signalling envelopes
// (the screen media hub with its real peers): the in-process WebRTC offerer of
// the stack's tests, on loopback, speaking envelope texts. Its one thread is
// its own, started by Create and joined by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::rtc::testing {

class FakeViewer {
 public:
  // Each message that arrives on the data channel, on the viewer's thread.
  using MessageFunc = std::function<void(std::span<const std::uint8_t> data, bool isText)>;

  static base::Result<std::unique_ptr<FakeViewer>> Create(MessageFunc onMessage = {});
  ~FakeViewer();
  FakeViewer(const FakeViewer&) = delete;
  FakeViewer& operator=(const FakeViewer&) = delete;

  // The offer (receive-only H.264 and a data channel) as an envelope text.
  std::string Offer() const;
  // An envelope text from the answering side: the answer, a candidate or a bye.
  base::Error Take(std::string_view envelope);
  // The data channel is open, or the wait gave up (a broken test).
  bool WaitChannelOpen(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Failure() const;
  // One text on the data channel once it is open.
  void SendText(std::string text);
  // A bye, as the viewer sends it when it leaves.
  static std::string Bye();

  struct State;

 private:
  explicit FakeViewer(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace fernlight::rtc::testing
