// The answering side of one WebRTC connection without sockets, threads or a
// clock: the offer and the answer, then ICE, DTLS, SRTP, the SCTP data channels
// and RTP/RTCP joined together. What arrives (a datagram on a local base, with
// its addresses) and the passing of time (HandleTimeout) go in, each call with
// its `now`; datagrams to send, events and the next deadline are drained after
// every call. The socket shell (PeerConnection) owns the sockets and the TURN
// allocations: a host socket or an allocation's relayed address is a base that
// the shell registers here, and the datagrams of a base leave through it.
//
// RTP sequence numbers and timestamps have one owner per track: a video track's
// come with each packet from its writer (the peer's packetiser), a sound track's
// from the connection's sampler (SendSample); the connection never renumbers a
// packet, it only adds the transport-wide number of its own stage.
//
// Not thread-safe: one owner calls it. Not movable: the data channels' packet
// sink refers back to it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/buffer_pool.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/webrtc/api/connection_types.h"
#include "internal/webrtc/dtls/dtls_certificate.h"
#include "internal/webrtc/ice/ice_agent.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtp_stage.h"
#include "internal/webrtc/rtp/send_stages.h"
#include "internal/webrtc/sctp/sctp_association.h"

namespace fernlight::webrtc {

class DtlsTransport;
class SrtpSession;
class DataChannelTransport;
class RtpSender;
struct SessionDescription;
struct Answer;

struct ConnectionCoreConfig {
  Certificate certificate;
  base::Duration ice_disconnected_timeout = std::chrono::seconds(10);
  base::Duration ice_failed_timeout = std::chrono::seconds(30);
  base::Duration ice_keepalive_interval = std::chrono::seconds(2);
  // STUN servers for server-reflexive candidates, already resolved.
  std::vector<Endpoint> stun_servers;
  // The wall-clock time at the monotonic time mono_anchor: sender reports carry
  // the NTP time of `now` counted from there.
  base::SysTime wall_anchor{};
  base::MonoTime mono_anchor{};
  // DTLS's first retransmission time-out and overall handshake limit.
  base::Duration dtls_retransmit_timeout = std::chrono::seconds(1);
  base::Duration dtls_handshake_timeout = std::chrono::seconds(30);
  // Between two rounds of sender reports.
  base::Duration report_interval = std::chrono::seconds(1);
  // The connection's own first stages: the sender reports, the transport-wide
  // sequence numbers, the bandwidth estimator, the NACK responder and the link
  // figures. Off where stages of the owner do that work instead.
  bool builtin_stages = true;
  base::Logger log;
};

// A datagram to send from a base to an address.
struct CoreTransmit {
  BaseId base = 0;
  Endpoint to;
  Bytes data;
};

// A local candidate to signal; CoreGatheringDone follows the last one.
struct CoreLocalCandidate {
  IceCandidateInit candidate;
};
struct CoreGatheringDone {};
struct CoreStateChanged {
  PeerConnectionState state;
};
// ICE picked (another) pair: the shell may bind a TURN channel towards it.
struct CoreSelectedPair {
  IcePairInfo pair;
};
struct CoreChannelOpened {
  std::uint16_t id = 0;
  std::string label;
};
struct CoreChannelMessage {
  std::uint16_t id = 0;
  Bytes data;
  bool is_text = false;
};
struct CoreChannelClosed {
  std::uint16_t id = 0;
};
// The viewer asked for a key frame: a compound RTCP packet that arrived held a
// picture-loss indication or a full intra request (one event for the compound).
// Everything else the viewer's RTCP says stays with the stages and Link().
struct CoreKeyframeRequest {};
using CoreEvent = std::variant<CoreLocalCandidate, CoreGatheringDone, CoreStateChanged, CoreSelectedPair,
                               CoreChannelOpened, CoreChannelMessage, CoreChannelClosed, CoreKeyframeRequest>;

class ConnectionCore {
 public:
  explicit ConnectionCore(ConnectionCoreConfig config);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Applies the viewer's offer.
  base::Error SetRemoteOffer(std::string_view sdp);
  // The offer has a section of that kind (in any direction); one we could send on.
  bool OfferHasSection(TrackKind kind) const;
  bool OfferHasRoomFor(TrackKind kind) const;
  // A send-only track in the offer's section of that kind; its index for SendRtp.
  base::Result<std::size_t> AddTrack(TrackKind kind, std::string id, std::string stream, std::uint32_t ssrc);
  // A STUN server for server-reflexive candidates, once its name is resolved; the
  // shell ends the bases only after the last one.
  void AddStunServer(const Endpoint& server, base::MonoTime now);
  // Makes the answer and starts ICE; the shell adds its bases next.
  base::Result<std::string> CreateAnswer(base::MonoTime now);
  // A local base: a host socket's address, or a TURN allocation's relayed one.
  base::Result<void> AddBase(BaseId id, const Endpoint& local, CandidateType type, std::optional<Endpoint> related,
                             base::MonoTime now);
  // No more bases will come.
  void EndOfBases(base::MonoTime now);
  // A trickled candidate; an empty candidate text is the end of them. Before the
  // answer they wait.
  base::Error AddRemoteCandidate(const IceCandidateInit& c, base::MonoTime now);

  // Everything that arrives on a base.
  void HandleDatagram(BaseId base, const Endpoint& from, ByteView data, base::MonoTime now);
  void HandleTimeout(base::MonoTime now);
  // When HandleTimeout wants to be called next; none while nothing is pending.
  std::optional<base::MonoTime> NextDeadline() const;

  // One RTP packet on a track with the caller's sequence number, timestamp and
  // marker; the payload type, SSRC and header extensions are the track's. Media
  // written before SRTP is up is dropped (and counted).
  struct RtpOut {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
    std::span<const std::uint8_t> payload;
  };
  base::Error SendRtp(std::size_t track, const RtpOut& packet, base::MonoTime now);
  // Several packets of one track, then one pump.
  base::Error SendRtp(std::size_t track, std::span<const RtpOut> packets, base::MonoTime now);
  // An access unit's packets, sealed in place in the batch's buffer, then one pump.
  // The sealed datagrams stay in the batch (Datagrams()) for the caller to send
  // from there, before what PollTransmit gives after this call and before the
  // batch is used again; they do not pass PollTransmit. A packet whose header
  // does not fit the batch's room goes through PollTransmit as a copy.
  base::Error SendRtp(std::size_t track, RtpBatch& batch, base::MonoTime now);
  // One sound sample; its timestamp is the previous one moved on by the previous
  // sample's duration.
  base::Error SendSample(std::size_t track, std::span<const std::uint8_t> sample, base::Duration duration,
                         base::MonoTime now);
  std::uint8_t TrackPayloadType(std::size_t track) const;
  bool TrackNegotiated(std::size_t track) const;

  // Data channels.
  base::Error SendData(std::uint16_t channel, std::span<const std::uint8_t> data, bool is_text, base::MonoTime now);
  // The same with the caller's buffer, which SCTP queues itself instead of a copy;
  // SpareDataBuffer gives sent messages' buffers back for the next ones.
  base::Error SendDataBuffer(std::uint16_t channel, std::vector<std::uint8_t>&& data, bool is_text,
                             base::MonoTime now);
  std::vector<std::uint8_t> SpareDataBuffer();
  std::size_t BufferedAmount(std::uint16_t channel) const;
  // The data channels' drain at now (SctpAssociation::Drain); nothing before
  // the association exists.
  std::optional<SctpDrain> DataDrain(base::MonoTime now);

  // The stages every outgoing RTP packet passes, in order, before SRTP, and that
  // every incoming RTCP compound packet is offered to; after the answer the
  // connection's own stages go first (see builtin_stages).
  void AddStage(std::shared_ptr<RtpStage> stage);

  // A DTLS close_notify and an SCTP abort go out; the state becomes closed.
  void Close(base::MonoTime now);

  std::optional<CoreTransmit> PollTransmit();
  // A transmit's buffer once its datagram is sent: DTLS writes its next
  // records into such buffers, and each record's buffer goes out itself, so a
  // data channel's packets allocate nothing once the flow is steady.
  void RecycleTransmit(std::vector<std::uint8_t>&& data);
  std::optional<CoreEvent> PollEvent();

  // A datagram the shell could not put on its socket; a data-channel message it
  // could not send.
  void NoteSendError() { ++counters_.send_errors; }
  void NoteChannelSendError() { ++counters_.channel_send_errors; }
  // The longest data-channel message the peer accepts; 0 for no limit (or no channel).
  std::size_t MaxMessageSize() const;

  PeerConnectionState State() const { return state_; }
  std::optional<IcePairInfo> SelectedPair() const;
  const ConnectionCounters& Counters() const { return counters_; }
  // What the viewer's RTCP said of the link so far, with the bandwidth estimate;
  // nothing known before the answer or without the connection's own stages.
  LinkStats Link() const;

 private:
  struct track;
  class ownStages;
  void pump();
  bool pumpAgent();
  bool pumpDtls();
  bool pumpChannels();
  void onData(const IceDataEvent& d);
  void onRtcp(std::span<std::uint8_t> packet);
  void startDtls();
  void updateState();
  // The header of a packet with the track's fields, after the stages had it.
  RtpHeader header(track& t, std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                   std::span<const std::uint8_t> payload);
  base::Error sendOne(track& t, const RtpOut& p);
  // The stages' packets and the checks shared by both ways of sending RTP.
  base::Error checkSend(std::size_t index, std::size_t packets);
  base::Error seal(std::span<std::uint8_t> buffer, std::size_t length);
  // The stages' output: RTCP to protect and send.
  void sendRtcp(std::vector<std::uint8_t> packet);
  void emit(CoreEvent e) { events_.push_back(std::move(e)); }

  ConnectionCoreConfig config_;
  base::MonoTime now_{};  // the current call's
  std::unique_ptr<SessionDescription> offer_;
  std::unique_ptr<Answer> negotiated_;
  bool offerVideo_ = false, offerAudio_ = false, videoSection_ = false, audioSection_ = false;
  std::vector<std::unique_ptr<track>> tracks_;
  std::vector<IceCandidateInit> earlyCandidates_;
  std::optional<IceAgent> agent_;
  std::string cname_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  std::unique_ptr<DataChannelTransport> channels_;
  std::map<std::uint16_t, std::string> open_;  // open channels and their labels
  std::vector<std::shared_ptr<RtpStage>> stages_;
  std::shared_ptr<const ownStages> own_;
  bool validPair_ = false;  // ICE found a pair that works, nominated or not
  bool dtlsUp_ = false, failed_ = false, closed_ = false, peerClosed_ = false;
  IceState iceState_ = IceState::kNew;
  PeerConnectionState state_ = PeerConnectionState::kNew;
  bool pumping_ = false;
  std::vector<std::uint8_t> scratch_;  // one packet's plain and protected bytes
  ConnectionCounters counters_;
  std::deque<CoreTransmit> transmits_;
  // RecycleTransmit's: enough for a burst between two drains; a rare large
  // datagram's buffer goes.
  base::BufferPool<std::vector<std::uint8_t>> spareTransmits_{{.buffers = 64, .buffer_bytes = 64 * 1024}};
  std::deque<CoreEvent> events_;
};

}  // namespace fernlight::webrtc
