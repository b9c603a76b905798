// The viewer's end of one connection, for tests (and the SRTP benchmark) that
// run a PeerConnection (or a peer on it) against something real in-process:
// built from the layers (OffererCore), it offers receive-only H.264 and a data channel, runs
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

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/dtls/srtp_keys.h"
#include "internal/webrtc/ice/ice_agent.h"

namespace fernlight::webrtc::testing {

struct FakeOffererOptions {
  // Without it the offer has the video section alone and no SCTP runs, for a
  // connection that carries media only.
  bool data_channel = true;
  // The video section offers the transport-wide sequence number (as id 3).
  bool transport_cc = false;
  // DTLS's first retransmission time-out and handshake limit.
  std::chrono::milliseconds dtls_retransmit_timeout = std::chrono::seconds(1);
  std::chrono::milliseconds dtls_handshake_timeout = std::chrono::seconds(30);
  // FakeOfferer: each message that arrives on the data channel, on the
  // offerer's thread (OffererCore has on_message for it).
  std::function<void(ByteView data, bool is_text)> on_message;
  // FakeOfferer: each RTP packet that unprotected, as plain RTP, on the offerer's
  // thread.
  std::function<void(ByteView packet)> on_rtp_packet;
};

// The offerer's protocols without a socket, a thread or a clock, for tests that
// run connections on an in-memory network: datagrams and time-outs go in with
// their `now`, datagrams to send come out; FakeOfferer runs one on a socket.
// One owner calls it.
class OffererCore {
 public:
  // local is the address of the offerer's one candidate.
  static base::Result<std::unique_ptr<OffererCore>> Create(FakeOffererOptions options, const Endpoint& local,
                                                           base::MonoTime now);
  ~OffererCore();
  OffererCore(const OffererCore&) = delete;
  OffererCore& operator=(const OffererCore&) = delete;

  std::string Offer() const;
  base::Error SetAnswer(std::string_view sdp, base::MonoTime now);
  // A trickled candidate line; empty: no more.
  void AddCandidate(std::string_view line, base::MonoTime now);
  // One text on the data channel once it is open.
  void SendText(std::string text, base::MonoTime now);
  // One binary message on the data channel once it is open, after the texts before it.
  void SendBinary(Bytes data, base::MonoTime now);
  void CloseDtls(base::MonoTime now);
  // Plain RTCP (a picture-loss indication, say), protected and sent once SRTP is up.
  void SendRtcp(std::vector<std::uint8_t> packet, base::MonoTime now);

  void HandleDatagram(const Endpoint& from, ByteView data, base::MonoTime now);
  void HandleTimeout(base::MonoTime now);
  std::optional<base::MonoTime> NextDeadline() const;
  struct Datagram {
    Endpoint to;
    Bytes data;
  };
  std::optional<Datagram> PollTransmit();

  bool Connected() const;
  bool ChannelOpen() const;
  const std::string& Failure() const;
  std::optional<SrtpProfile> Profile() const;
  // Counts Connected, ChannelOpen and Failure changes, so that an owner on another
  // thread copies them only when one changed.
  std::uint64_t Changes() const;

  // Each RTP packet that arrived: its bytes as on the wire, and (when it
  // unprotected) the plain packet; none when it did not.
  std::function<void(std::size_t wire, std::optional<ByteView> plain)> on_rtp;
  // Each RTCP compound packet that arrived and decrypted.
  std::function<void(ByteView plain)> on_rtcp;
  // Each message that arrived on the data channel.
  std::function<void(ByteView data, bool is_text)> on_message;

  struct State;

 private:
  explicit OffererCore(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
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
  // One binary message, in order with the texts.
  void SendBinary(Bytes data);
  // Plain RTCP, protected and sent once SRTP is up.
  void SendRtcp(std::vector<std::uint8_t> packet);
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
