// The answering side of one WebRTC connection: a viewer's offer is applied, local
// tracks are added where the offer has room, and the answer goes back; then ICE
// (host, server-reflexive and relayed candidates, trickled both ways), DTLS-SRTP and
// the SCTP data channels run on the connection's own network thread.
//
// Threads. Every protocol core lives on the network thread. Handlers (candidates,
// data channels and their messages, connection states, key-frame requests, the
// tick) run one at a time on the connection's event thread, never on the caller's or the network thread, so a
// handler may call back into the connection. Public calls may come from any thread.
// The connection owns both threads: Close and the destructor return once both
// have ended, a handler still running included. From a handler they cannot wait
// for that handler: what is still queued is dropped, and the event thread ends
// right after the handler returns, holding nothing of the connection, so a
// handler may also destroy the connection. What a handler throws is logged as an
// error and the next handler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/webrtc/api/connection_types.h"

namespace fernlight::webrtc {

// A STUN or TURN server as the offerer names it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  base::Duration ice_disconnected_timeout = std::chrono::seconds(10);
  base::Duration ice_failed_timeout = std::chrono::seconds(30);
  base::Duration ice_keepalive_interval = std::chrono::seconds(2);
  // Also gather on loopback interfaces.
  bool loopback = false;
  // These local addresses ("127.0.0.1", "::1") instead of the machine's
  // interfaces (tests); one that does not parse is logged and skipped.
  std::optional<std::vector<std::string>> host_addresses;
  base::Logger log;
  // What OnTick counts on; the real clock when empty (tests pass a fake one).
  std::shared_ptr<base::Clock> clock;
};

// The stack's start for the process: libsrtp's initialisation, which takes a
// while with some of its crypto back ends. Once (thread-safe); later calls give
// the first one's outcome. Create starts it too; calling it early spares the
// first connection the wait.
base::Error StartStack();

// The connection was closed, or has failed.
inline const base::Error errPeerConnectionClosed = base::NewError("the peer connection is closed");

class DataChannel {
 public:
  using MessageHandler = std::function<void(std::span<const std::uint8_t> data, bool is_text)>;

  std::string Label() const;
  std::uint16_t Id() const;
  bool IsOpen() const;
  // One message; an error when the channel is not open or the message is longer
  // than the peer takes. Queued for the network thread without waiting for it; a
  // message that SCTP refuses there after all is counted and logged.
  base::Error Send(std::span<const std::uint8_t> data, bool is_text);
  // Bytes accepted by Send that SCTP has not taken yet, as the network thread
  // last saw them plus what is on its way there; read without waiting for it.
  std::size_t BufferedAmount() const;
  // What the connection's data channels have sent, as the far end acknowledged
  // it (SctpDrain) when the network thread last looked, with what of this
  // channel is on its way there counted as waiting; read without waiting for it.
  SctpDrain Drain() const;
  // f once, on the event thread, as soon as less than below waits (Drain); a
  // later call replaces one that has not run. Nothing runs once the channel
  // has closed.
  void OnDrain(std::size_t below, std::function<void()> f);
  // Set these in the connection's data-channel handler: the channel's own events
  // follow on the same event thread, after that handler returned.
  void OnOpen(std::function<void()> f);
  void OnClose(std::function<void()> f);
  void OnMessage(MessageHandler f);

  struct State;
  explicit DataChannel(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

class LocalTrack {
 public:
  TrackKind Kind() const;
  const std::string& Id() const;
  const std::string& StreamId() const;
  // The negotiated payload type and our SSRC; 0 before the answer.
  std::uint8_t PayloadType() const;
  std::uint32_t Ssrc() const;
  // One RTP packet with the caller's sequence number, timestamp and marker; the
  // payload type, SSRC and header extensions are the track's. Queued for the
  // network thread: an error only when the track cannot send at all.
  base::Error WriteRtp(std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                       std::span<const std::uint8_t> payload);
  // An empty batch for WriteRtpBatch: one whose packets the network thread has
  // sent, where there is one, so that a stream of access units reuses the same
  // storage instead of allocating and growing a buffer for each.
  RtpBatch NewBatch();
  // An access unit's packets in one hand-off to the network thread, sealed there
  // in the batch's own buffer.
  base::Error WriteRtpBatch(RtpBatch batch);
  // How long the oldest batch handed to WriteRtpBatch and not yet given to the
  // socket whole has waited; zero when none waits.
  base::Duration Behind() const;
  // One encoded sound sample; its RTP timestamp is the previous one moved on by the
  // previous sample's duration at the clock rate.
  base::Error WriteSample(std::span<const std::uint8_t> sample, base::Duration duration);

  struct State;
  explicit LocalTrack(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

class PeerConnection {
 public:
  static base::Result<std::unique_ptr<PeerConnection>> Create(PeerConnectionConfig config);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Handlers; set them before the offer. Local candidates end with a call without
  // one (gathering is complete).
  void OnLocalCandidate(std::function<void(std::optional<IceCandidateInit>)> f);
  void OnDataChannel(std::function<void(DataChannel)> f);
  void OnStateChange(std::function<void(PeerConnectionState)> f);
  // The viewer asked for a key frame (a picture-loss indication or a full intra
  // request arrived).
  void OnKeyframeRequest(std::function<void()> f);
  // f every period of the config's clock, from now until the connection closes
  // (a later call replaces it). A tick that throws is logged and ends the ticks.
  void OnTick(base::Duration period, std::function<void()> f);

  // Applies the viewer's offer.
  base::Error SetRemoteOffer(std::string_view sdp);
  // The offer has a section of that kind (in any direction).
  bool OfferHasSection(TrackKind kind) const;
  // The offer has a section of that kind that we could send on.
  bool OfferHasRoomFor(TrackKind kind) const;
  // A send-only track in the offer's section of that kind.
  base::Result<LocalTrack> AddTrack(TrackKind kind, std::string id, std::string stream);
  // Makes the answer, applies it and starts the transport; candidates trickle
  // after it through the handler.
  base::Result<std::string> CreateAnswer();
  base::Error AddRemoteCandidate(const IceCandidateInit& c);

  PeerConnectionState State() const;
  struct CandidatePairTypes {
    CandidateType local;
    CandidateType remote;
  };
  std::optional<CandidatePairTypes> SelectedCandidatePair() const;
  // What went wrong on the way so far (send errors, SRTP failures, RTCP that did
  // not decrypt), for the link report.
  ConnectionCounters Counters() const;
  // What the viewer's RTCP said of the link so far, with the bandwidth estimate.
  LinkStats Link() const;

  // Ends the connection (a DTLS close_notify and an SCTP abort go out first);
  // the state handler sees "closed", unless Close comes from a handler. Safe from
  // any thread, a handler included; every call returns once the connection's
  // threads have ended (see Threads above).
  void Close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace fernlight::webrtc
