// The viewer's end of one connection, for tests that run a PeerConnection (or a
// peer on it) against something real in-process: built from the layers, it
// offers receive-only H.264 and a data channel, runs a controlling ICE agent on
// one loopback socket, DTLS as the server and SCTP, and opens the data channel
// "control" itself once SCTP is up.
//
// Threads. Everything of the offerer runs on its own thread, a base::Thread
// that the destructor joins; the other calls only post to it, and the waits
// read state under its lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::webrtc::testing {

class FakeOfferer {
 public:
  static base::Result<std::unique_ptr<FakeOfferer>> Create();
  ~FakeOfferer();  // stops its thread and joins it
  FakeOfferer(const FakeOfferer&) = delete;
  FakeOfferer& operator=(const FakeOfferer&) = delete;

  // BUNDLE with a receive-only H.264 section and the data channel section,
  // every candidate already in the first.
  std::string Offer() const;
  // The answerer's credentials, fingerprint and candidates; ICE checks begin and
  // DTLS waits for the answerer's ClientHello.
  base::Error SetAnswer(std::string_view sdp);
  // A trickled candidate line; empty: no more.
  void AddCandidate(std::string line);

  // One text message on the data channel, sent as soon as it is open.
  void SendText(std::string text);
  // DTLS close_notify: the answerer's transport is closed from this side.
  void CloseDtls();

  // The data channel is open (DTLS and SCTP are up), or the wait gave up (a
  // broken test, not a race).
  bool WaitChannelOpen(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Why the connection failed on this side; empty while it has not.
  std::string Failure() const;

  struct State;

 private:
  explicit FakeOfferer(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace fernlight::webrtc::testing
