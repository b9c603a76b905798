// One viewer's WebRTC connection: the answer to its offer, the screen as H.264 on
// one video track (or nothing, when pictures go as JPEG on the data channel), the
// computer's sound as Opus on one sound track, the data channel that the viewer
// opens, key-frame requests and a link report every second.
//
// Threads. The peer has none of its own: the connection's network and event
// threads are all a viewer costs. Its handlers (candidates, the data channel and
// its messages, connection states, the viewer's key-frame requests and the link
// report every second) run on the connection's event thread, and so OnData,
// OnClosed, OnLink and Send for candidates come there. A handler holds the peer
// weakly, and strongly only while it runs. So when the last reference goes in a
// callback (an owner that lets go of the peer there), ~Peer runs on the event
// thread: it closes the connection, whose event thread then ends right after
// that handler, touching nothing of the peer.
//
// Locks. dcMu_ guards dc_, answerMu_ answered_ and pending_, rtpMu_ the
// packetizer and the timestamps; each is held only to copy or set what it
// guards, none is taken under another, and none is held while the connection
// or a callback (Send, OnData, OnClosed, OnLink) is called. Close and
// CloseQuietly hold no lock: the first of them to start decides whether a bye
// goes, and finish (closed_) lets only one reason reach OnClosed, which may
// therefore call the peer again, or take locks of its own that other threads
// hold while they call the peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/rtc/envelope.h"
#include "internal/rtc/viewer_link.h"
#include "internal/webrtc/peer/h264_writer.h"
#include "internal/webrtc/peer/peer_connection.h"

namespace fernlight::rtc {

// One viewer's link figures, made once a second.
struct LinkReport {
  base::SysTime At;
  std::int64_t Estimate = 0;  // bits per second; 0 when nothing is known
  double Loss = -1;           // fraction lost from the latest reception report; -1 before one
  base::Duration RTT{0};      // 0 before one could be computed
  bool Relay = false;         // the selected pair has a relayed candidate
};

struct PeerConfig {
  std::string Participant;
  std::vector<ICEServer> ICE;
  std::string Codec;  // "h264" for RTP video; anything else: no video track
  std::function<base::Error(const Envelope&)> Send;
  std::function<void(std::span<const std::uint8_t>, bool isText)> OnData;  // may be empty
  std::function<void(std::string_view reason)> OnClosed;                   // may be empty
  bool Audio = false;
  bool Loopback = false;
  base::Logger Log;                               // discards everything when left as it is
  std::function<void(const LinkReport&)> OnLink;  // may be empty: no link reports
  // These local addresses ("127.0.0.1") instead of the machine's interfaces (tests).
  std::optional<std::vector<std::string>> HostAddresses;
  // The link report's clock; the real clock when empty (tests pass a fake one).
  std::shared_ptr<base::Clock> Clock;
};

// The WebRTC stack's start for the process (libsrtp's initialisation): once,
// later calls give the first one's outcome. NewPeer starts it too; the hub calls
// it when media starts, so that the first viewer does not wait for it.
base::Error StartStack();

// The size at which SendBinary refuses: what may already wait on the channel.
inline constexpr std::size_t kMaxBuffered = kMaxBacklog;

class Peer final : public ViewerLink, public std::enable_shared_from_this<Peer> {
 public:
  static base::Result<std::shared_ptr<Peer>> NewPeer(PeerConfig cfg);
  // Closes the connection without a bye or OnClosed, and waits for its threads
  // (but the event thread, when it runs there: see Threads above).
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  base::Error HandleOffer(std::string_view sdp) override;
  base::Error AddCandidate(const rtc::Candidate& c) override;
  std::string Participant() const override { return cfg_.Participant; }
  void RequestKeyframe() override { keyReq_ = true; }
  bool WantsKeyframe() override;
  base::Error WriteSample(std::span<const std::uint8_t> accessUnit, base::Duration duration) override;
  base::Duration VideoBehind() const override;
  std::string Codec() const override { return cfg_.Codec; }
  void Close() override;
  void CloseQuietly() override;
  bool HasAudio() const override { return audio_.has_value(); }
  base::Error WriteAudio(std::span<const std::uint8_t> packet, base::Duration duration) override;

  bool DataChannelOpen() const;
  bool Connected() const override;
  // The link figures are the connection's own (its send stages read the viewer's
  // RTCP): loss, round trip, and the estimate of LinkEstimate.
  LinkReport Link() const;
  // The connection's failure counts (send errors, SRTP, undecryptable RTCP), for
  // the log beside the link report.
  webrtc::ConnectionCounters Counters() const { return pc_->Counters(); }

 private:
  explicit Peer(PeerConfig cfg);
  // Closes the connection; idempotent.
  void shutdown();
  // What waits on the data channel.
  std::size_t Buffered() const override;
  base::Error ChannelSend(std::span<const std::uint8_t> data, bool isText) override;
  // The data channel's round trip and whether the pair is relayed.
  DrainFigures LinkFigures() const override;
  // The data channel's drain, as its association's acknowledgements give it.
  std::optional<ChannelDrain> Drain() const override;
  void AwaitDrain(std::size_t below) override;
  std::optional<webrtc::DataChannel> channel() const;
  bool picturesReach() const { return cfg_.Codec == "h264" ? Connected() : DataChannelOpen(); }
  void onCandidate(std::optional<webrtc::IceCandidateInit> c);
  void onChannel(webrtc::DataChannel dc);
  void onState(webrtc::PeerConnectionState s);
  void finish(std::string_view reason);
  // Every second on the event thread, once the video track is added.
  void reportLink();
  // The connection's failure counts beside the link report, at Debug.
  void logLink(const LinkReport& r) const;

  PeerConfig cfg_;
  std::unique_ptr<webrtc::PeerConnection> pc_;
  std::optional<webrtc::LocalTrack> track_;
  std::atomic<bool> trackSet_{false};  // track_ is set, for the hub's look from its thread
  std::optional<webrtc::LocalTrack> audio_;
  std::optional<webrtc::DataChannel> dc_;
  mutable std::mutex dcMu_;
  std::atomic<bool> keyReq_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};  // Close or CloseQuietly has started
  std::mutex answerMu_;
  bool answered_ = false;
  std::vector<Envelope> pending_;
  std::mutex rtpMu_;
  webrtc::H264Writer payloader_;
  std::uint16_t seq_ = 0;
  std::uint32_t tsBase_ = 0;
  base::MonoTime start_{};
  std::uint32_t lastTS_ = 0;
  bool sentOne_ = false;
};

// The RTP timestamp of an access unit sent elapsed after the peer was made: the
// base plus elapsed at 90 kHz, and always after the previous one when one was sent.
std::uint32_t nextVideoTimestamp(std::uint32_t base, base::Duration elapsed, std::optional<std::uint32_t> last);

// The 64-bit NTP time of t: seconds since 1900 above, the fraction below.
std::uint64_t NTPTime(base::SysTime t);
// The round-trip time from a reception report's LSR and DLSR at now; none when
// the report allows no figure.
std::optional<base::Duration> RoundTrip(base::SysTime now, std::uint32_t lsr, std::uint32_t dlsr);

}  // namespace fernlight::rtc
