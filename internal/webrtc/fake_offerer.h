// The viewer's end of one connection, for tests (and the SRTP benchmark) that
// run a PeerConnection (or a peer on it) against something real in-process:
// built from the layers, it offers receive-only H.264 and a data channel, runs
// a controlling ICE agent on one loopback socket, DTLS as the server and SCTP,
// and opens the data channel "control" itself once SCTP is up. The RTP that
// arrives is unprotected with the keys of the handshake and counted.
//
// Threads. Everything of the offerer runs on its own thread, a base::Thread
// that the destructor joins; the other calls only post to it, and the waits
// and reads see state under its lock or in atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/webrtc/srtp_keys.h"

namespace fernlight::webrtc::testing {

struct FakeOffererOptions {
  // Without it the offer has the video section alone and no SCTP runs, for a
  // connection that carries media only.
  bool data_channel = true;
};

class FakeOfferer {
 public:
  static base::Result<std::unique_ptr<FakeOfferer>> Create(FakeOffererOptions options = {});
  ~FakeOfferer();  // stops its thread and joins it
  FakeOfferer(const FakeOfferer&) = delete;
  FakeOfferer& operator=(const FakeOfferer&) = delete;

  // BUNDLE with a receive-only H.264 section and the data channel section (when
  // the options have it), every candidate already in the first.
  std::string Offer() const;
  // The answerer's credentials, fingerprint and candidates; ICE checks begin and
  // DTLS waits for the answerer's ClientHello.
  base::Error SetAnswer(std::string_view sdp);
  // A trickled candidate line; empty: no more.
  void AddCandidate(std::string line);

  // One text message on the data channel, sent as soon as it is open (never,
  // without one).
  void SendText(std::string text);
  // DTLS close_notify: the answerer's transport is closed from this side.
  void CloseDtls();

  // DTLS is up and the SRTP keys are in place, or the wait gave up (a broken
  // test, not a race).
  bool WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The data channel is open (DTLS and SCTP are up), or the wait gave up; never
  // open without a data channel.
  bool WaitChannelOpen(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Why the connection failed on this side; empty while it has not.
  std::string Failure() const;

  // The SRTP profile the handshake chose; none before DTLS is up.
  std::optional<SrtpProfile> Profile() const;
  // RTP packets that unprotected and their bytes as on the wire, and the
  // packets that did not (replays among them).
  struct RtpCounts {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t rejected = 0;
  };
  RtpCounts ReceivedRtp() const;
  // At least packets RTP packets in all have unprotected, or the wait gave up
  // (limit passed, or the connection failed).
  bool WaitRtpReceived(std::uint64_t packets, std::chrono::milliseconds limit);

  // fn runs on the offerer's thread between its other work, for what must be
  // read or measured there; dropped unrun when the offerer goes first.
  void Post(std::function<void()> fn);

  struct State;

 private:
  explicit FakeOfferer(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace fernlight::webrtc::testing
