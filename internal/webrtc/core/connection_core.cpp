#include "internal/webrtc/core/connection_core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/webrtc/core/demux.h"
#include "internal/webrtc/dtls/dtls_transport.h"
#include "internal/webrtc/dtls/srtp_session.h"
#include "internal/base/pop_front.h"
#include "internal/webrtc/rtp/rtp_sender.h"
#include "internal/webrtc/rtp/send_stages.h"
#include "internal/webrtc/sctp/data_channel.h"
#include "internal/webrtc/sdp/sdp.h"
#include "internal/webrtc/sdp/sdp_answer.h"

namespace fernlight::webrtc {

namespace {

const base::Error errNotConnectedYet = base::NewError("not connected yet");

void takeEarliest(std::optional<base::MonoTime>& next, std::optional<base::MonoTime> t) {
  if (t && (!next || *t < *next)) next = t;
}

}  // namespace

// The connection's own stages: sender reports (RFC 3550 section 6.4.1) for every
// track that has sent, each report interval from the answer on, then the send
// stages (transport-wide numbers, the estimator, NACKs answered from the send
// history, the link figures). Both reckon wall time from the one anchor, so the
// round trips read from the viewer's reports run on the sender reports' clock.
class ConnectionCore::ownStages final : public RtpStage {
 public:
  ownStages(std::string cname, const WallAnchor& anchor, base::Duration interval)
      : anchor_(anchor), reports_(std::move(cname), interval), send_(firstNumber(), anchor) {}

  void addTrack(std::uint32_t ssrc, std::uint8_t payloadType, std::uint32_t clockRate, int transportCcId) {
    RtpSenderConfig c;
    c.ssrc = ssrc;
    c.payload_type = payloadType;
    c.clock_rate = clockRate;
    senders_.emplace_back(c);
    reports_.AddSender(&senders_.back());
    if (transportCcId > 0) send_.AddSource(ssrc, std::uint8_t(transportCcId));
  }
  // The first reports are due one interval from now.
  void start(base::MonoTime now) { (void)reports_.OnTimeout(now, anchor_.At(now)); }
  LinkStats stats() const { return send_.Stats(); }

  void OnOutgoingRtp(RtpHeader& h, std::span<const std::uint8_t> payload, base::MonoTime now) override {
    send_.OnOutgoingRtp(h, payload, now);
    for (RtpSender& s : senders_) {
      if (s.Ssrc() == h.ssrc) s.OnSent(h.timestamp, payload.size(), now);
    }
  }
  void OnIncomingRtcp(std::span<const std::uint8_t>, std::span<const RtcpPacket> packets, base::MonoTime now) override {
    send_.OnIncomingRtcp(packets, now);
    while (std::optional<std::vector<std::uint8_t>> p = send_.PollResend()) out_.push_back({false, std::move(*p)});
  }
  void OnTimeout(base::MonoTime now) override {
    for (std::vector<std::uint8_t>& p : reports_.OnTimeout(now, anchor_.At(now))) out_.push_back({true, std::move(p)});
  }
  std::optional<base::MonoTime> NextDeadline() const override { return reports_.NextDeadline(); }
  std::optional<StagePacket> PollOutgoing() override { return base::PopFront(out_); }

 private:
  static SendStagesConfig firstNumber() {
    SendStagesConfig c;
    c.sequencer.first_sequence = base::SecureRandomValue<std::uint16_t>();
    return c;
  }
  WallAnchor anchor_;
  std::deque<RtpSender> senders_;  // the reports keep their addresses
  SenderReports reports_;
  SendStages send_;
  std::deque<StagePacket> out_;
};

struct ConnectionCore::track {
  TrackKind kind = TrackKind::kVideo;
  std::string id, stream;
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
  bool negotiated = false;
  int midId = 0;
  std::string mid;
  // Sound only: the sequence numbers and timestamps of its samples.
  std::optional<RtpSender> sampler;
};

ConnectionCore::ConnectionCore(ConnectionCoreConfig config) : config_(std::move(config)) {}

ConnectionCore::~ConnectionCore() = default;

// ---- offer and answer --------------------------------------------------------------

base::Error ConnectionCore::SetRemoteOffer(std::string_view sdp) {
  if (offer_) return base::NewError("an offer was applied already");
  base::Result<SessionDescription> parsed = ParseSDP(sdp);
  if (!parsed) return parsed.error();
  for (const MediaDescription& m : parsed->media) {
    if (m.media == "video") videoSection_ = true;
    if (m.media == "audio") audioSection_ = true;
    if (m.port == 0) continue;
    const Direction d = m.direction.value_or(parsed->direction.value_or(Direction::kSendRecv));
    const bool receives = d == Direction::kRecvOnly || d == Direction::kSendRecv;
    if (m.media == "video" && receives) offerVideo_ = true;
    if (m.media == "audio" && receives) offerAudio_ = true;
  }
  offer_ = std::make_unique<SessionDescription>(std::move(*parsed));
  return {};
}

bool ConnectionCore::OfferHasSection(TrackKind kind) const {
  return kind == TrackKind::kVideo ? videoSection_ : audioSection_;
}

bool ConnectionCore::OfferHasRoomFor(TrackKind kind) const {
  return kind == TrackKind::kVideo ? offerVideo_ : offerAudio_;
}

base::Result<std::size_t> ConnectionCore::AddTrack(TrackKind kind, std::string id, std::string stream,
                                                   std::uint32_t ssrc) {
  if (!offer_) return base::Fail(base::NewError("no offer to add a track to"));
  if (negotiated_) return base::Fail(base::NewError("the offer was answered already"));
  if (!OfferHasRoomFor(kind)) {
    return base::Fail(
        base::NewError(kind == TrackKind::kVideo ? "the offer receives no video" : "the offer receives no sound"));
  }
  for (auto& t : tracks_) {
    if (t->kind == kind) return base::Fail(base::NewError("a track of this kind was added already"));
  }
  auto t = std::make_unique<track>();
  t->kind = kind;
  t->id = std::move(id);
  t->stream = std::move(stream);
  t->ssrc = ssrc;
  tracks_.push_back(std::move(t));
  return tracks_.size() - 1;
}

base::Result<std::string> ConnectionCore::CreateAnswer(base::MonoTime now) {
  now_ = now;
  if (!offer_) return base::Fail(base::NewError("no offer to answer"));
  if (negotiated_) return base::Fail(base::NewError("the offer was answered already"));
  IceCredentials creds = NewIceCredentials();
  AnswerOptions o;
  o.ice_ufrag = creds.ufrag;
  o.ice_pwd = creds.pwd;
  o.fingerprint_algorithm = "sha-256";
  o.fingerprint = config_.certificate.Fingerprint().Hex();
  o.send_video = false;
  o.send_audio = false;
  for (auto& t : tracks_) {
    if (t->kind == TrackKind::kVideo) {
      o.send_video = true;
      o.video_ssrc = t->ssrc;
      o.video_stream = t->stream;
      o.video_track = t->id;
    } else {
      o.send_audio = true;
      o.audio_ssrc = t->ssrc;
      o.audio_stream = t->stream;
      o.audio_track = t->id;
    }
  }
  std::array<unsigned char, 12> c{};
  base::SecureRandom(c.data(), c.size());
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  cname_.clear();
  for (unsigned char b : c) cname_.push_back(kAlphabet[b & 63]);
  o.cname = cname_;
  o.session_id = base::SecureRandomValue<std::uint64_t>() >> 2;
  base::Result<Answer> a = BuildAnswer(*offer_, o);
  if (!a) return base::Fail(a.error());
  auto own = std::make_shared<ownStages>(cname_, WallAnchor{config_.mono_anchor, config_.wall_anchor},
                                         config_.report_interval);
  for (auto& t : tracks_) {
    const NegotiatedMedia* m = t->kind == TrackKind::kVideo ? a->Video() : a->Audio();
    if (!m || !m->Sending() || m->payload_type < 0) continue;
    t->payloadType = std::uint8_t(m->payload_type);
    t->midId = m->ExtensionId(kExtSdesMid);
    t->mid = m->mid;
    const std::uint32_t clockRate = t->kind == TrackKind::kVideo ? kVideoClockRate : kOpusClockRate;
    if (t->kind == TrackKind::kAudio) {
      RtpSenderConfig sc;
      sc.ssrc = t->ssrc;
      sc.payload_type = t->payloadType;
      sc.clock_rate = clockRate;
      sc.first_sequence = base::SecureRandomValue<std::uint16_t>();
      sc.first_timestamp = base::SecureRandomValue<std::uint32_t>();
      t->sampler.emplace(sc);
    }
    own->addTrack(t->ssrc, t->payloadType, clockRate, m->ExtensionId(kExtTransportWideCC));
    t->negotiated = true;
  }
  own->start(now);
  // Ahead of the owner's stages, which see each packet as it goes out.
  if (config_.builtin_stages) {
    own_ = own;
    stages_.insert(stages_.begin(), std::shared_ptr<RtpStage>(own));
  }
  negotiated_ = std::make_unique<Answer>(std::move(*a));

  IceConfig ic;
  ic.role = IceRole::kControlled;
  ic.local = creds;
  ic.keepalive_interval = config_.ice_keepalive_interval;
  ic.disconnected_timeout = config_.ice_disconnected_timeout;
  ic.failed_timeout = config_.ice_failed_timeout;
  ic.stun_servers = config_.stun_servers;
  agent_.emplace(ic);
  agent_->SetRemoteCredentials(negotiated_->remote_ice_ufrag, negotiated_->remote_ice_pwd, now);
  for (const std::string& line : negotiated_->remote_candidates) {
    if (base::Result<Candidate> rc = ParseCandidate(line)) (void)agent_->AddRemoteCandidate(*rc, now);
  }
  if (negotiated_->remote_end_of_candidates) agent_->AddRemoteEndOfCandidates(now);
  std::vector<IceCandidateInit> early;
  early.swap(earlyCandidates_);
  for (const IceCandidateInit& e : early) (void)AddRemoteCandidate(e, now);

  if (negotiated_->Data()) {
    const NegotiatedMedia& d = *negotiated_->Data();
    DataChannelTransport::Options dco;
    dco.sctp.local_port = d.sctp_port;
    dco.sctp.remote_port = d.remote_sctp_port;
    dco.sctp.remote_max_message_size = std::size_t(d.remote_max_message_size);
    if (d.max_message_size) dco.sctp.max_receive_message_size = std::size_t(d.max_message_size);
    dco.dtls_client = true;
    auto made = DataChannelTransport::Create(dco, [this](std::span<const std::uint8_t> packet) {
      if (dtls_ && dtls_->Send(packet, now_)) ++counters_.send_errors;
    });
    if (!made) return base::Fail(base::Wrap("the data channel transport could not be made", made.error()));
    channels_ = std::move(*made);
  }
  pump();
  return negotiated_->sdp;
}

base::Result<void> ConnectionCore::AddBase(BaseId id, const Endpoint& local, CandidateType type,
                                           std::optional<Endpoint> related, base::MonoTime now) {
  if (!agent_) return base::Fail(base::NewError("no answer yet"));
  now_ = now;
  base::Result<void> added = agent_->AddBase(id, local, type, related, now);
  pump();
  return added;
}

void ConnectionCore::AddStunServer(const Endpoint& server, base::MonoTime now) {
  if (!agent_) {
    config_.stun_servers.push_back(server);
    return;
  }
  now_ = now;
  agent_->AddStunServer(server, now);
  pump();
}

void ConnectionCore::EndOfBases(base::MonoTime now) {
  if (!agent_) return;
  now_ = now;
  agent_->EndOfBases(now);
  pump();
}

base::Error ConnectionCore::AddRemoteCandidate(const IceCandidateInit& c, base::MonoTime now) {
  if (!agent_) {
    earlyCandidates_.push_back(c);
    return {};
  }
  now_ = now;
  if (base::TrimSpace(c.candidate).empty()) {
    agent_->AddRemoteEndOfCandidates(now);
    pump();
    return {};
  }
  base::Result<Candidate> parsed = ParseCandidate(c.candidate);
  if (!parsed) return parsed.error();
  base::Result<void> added = agent_->AddRemoteCandidate(*parsed, now);
  pump();
  if (!added) return added.error();
  return {};
}

// ---- input -------------------------------------------------------------------------

void ConnectionCore::HandleDatagram(BaseId base, const Endpoint& from, ByteView data, base::MonoTime now) {
  if (!agent_ || closed_) return;
  now_ = now;
  agent_->HandleDatagram(base, from, data, now);
  pump();
}

void ConnectionCore::HandleTimeout(base::MonoTime now) {
  if (closed_) return;
  now_ = now;
  const auto due = [now](std::optional<base::MonoTime> t) { return t && *t <= now; };
  if (agent_ && due(agent_->NextTimeout())) agent_->HandleTimeout(now);
  if (dtls_ && due(dtls_->NextTimeout())) dtls_->HandleTimeout(now);
  if (channels_ && due(channels_->NextTimeout())) channels_->HandleTimeout(now);
  for (auto& s : stages_) {
    if (due(s->NextDeadline())) s->OnTimeout(now);
  }
  pump();
}

std::optional<base::MonoTime> ConnectionCore::NextDeadline() const {
  if (closed_) return std::nullopt;
  std::optional<base::MonoTime> next;
  if (agent_) takeEarliest(next, agent_->NextTimeout());
  if (dtls_) takeEarliest(next, dtls_->NextTimeout());
  if (channels_) takeEarliest(next, channels_->NextTimeout());
  for (const auto& s : stages_) takeEarliest(next, s->NextDeadline());
  return next;
}

void ConnectionCore::AddStage(std::shared_ptr<RtpStage> stage) { stages_.push_back(std::move(stage)); }

LinkStats ConnectionCore::Link() const {
  LinkStats stats = own_ ? own_->stats() : LinkStats{};
  if (channels_ && channels_->connected()) stats.channel_rtt = channels_->association().RoundTrip();
  return stats;
}

// ---- the pump ----------------------------------------------------------------------

void ConnectionCore::pump() {
  if (pumping_ || closed_) return;  // a layer's output that feeds another layer comes back here
  pumping_ = true;
  for (int round = 0; round < 64; ++round) {
    bool busy = pumpAgent();
    busy |= pumpDtls();
    busy |= pumpChannels();
    for (auto& s : stages_) {
      while (std::optional<StagePacket> p = s->PollOutgoing()) {
        busy = true;
        if (p->rtcp) {
          sendRtcp(std::move(p->bytes));
        } else if (srtp_ && agent_) {
          // A packet sent again: as it was, only protected anew.
          std::vector<std::uint8_t>& b = p->bytes;
          const std::size_t n = b.size();
          b.resize(n + kSrtpMaxTrailer);
          base::Result<std::size_t> sealed = srtp_->ProtectRtp(b, n);
          if (!sealed) {
            ++counters_.protect_failures;
            continue;
          }
          b.resize(*sealed);
          if (!agent_->Send(b, now_)) ++counters_.send_errors;
        }
      }
    }
    if (!busy) break;
  }
  pumping_ = false;
}

bool ConnectionCore::pumpAgent() {
  if (!agent_) return false;
  bool busy = false;
  while (auto t = agent_->PollTransmit()) {
    busy = true;
    transmits_.push_back({t->base, t->to, std::move(t->data)});
  }
  while (auto ev = agent_->PollEvent()) {
    busy = true;
    if (auto* c = std::get_if<IceLocalCandidateEvent>(&*ev)) {
      emit(CoreLocalCandidate{
          {FormatCandidate(c->candidate), negotiated_->transport_mid, negotiated_->transport_mline_index}});
    } else if (std::holds_alternative<IceGatheringDoneEvent>(*ev)) {
      emit(CoreGatheringDone{});
    } else if (auto* s = std::get_if<IceStateEvent>(&*ev)) {
      iceState_ = s->state;
      updateState();
    } else if (auto* p = std::get_if<IceSelectedPairEvent>(&*ev)) {
      emit(CoreSelectedPair{p->pair});
      startDtls();
    } else if (std::holds_alternative<IceValidPairEvent>(*ev)) {
      // The first pair that works carries DTLS at once; the nomination follows.
      validPair_ = true;
      startDtls();
    } else if (auto* d = std::get_if<IceDataEvent>(&*ev)) {
      onData(*d);
    }
  }
  return busy;
}

void ConnectionCore::startDtls() {
  if (dtls_) return;
  DtlsConfig dc;
  dc.role = DtlsRole::kClient;
  dc.retransmit_timeout = config_.dtls_retransmit_timeout;
  dc.handshake_timeout = config_.dtls_handshake_timeout;
  for (const Fingerprint& f : negotiated_->remote_fingerprints) {
    base::Result<CertificateFingerprint> parsed = ParseFingerprint(f.algorithm + " " + f.value);
    if (parsed) {
      dc.remote_fingerprint = *parsed;
      if (f.algorithm == "sha-256") break;
    }
  }
  base::Result<DtlsTransport> made = DtlsTransport::Create(config_.certificate, dc);
  if (!made) {
    config_.log.Warn("DTLS could not start", {{"error", made.error()}});
    failed_ = true;
    updateState();
    return;
  }
  dtls_ = std::make_unique<DtlsTransport>(std::move(*made));
  dtls_->Start(now_);
}

bool ConnectionCore::pumpDtls() {
  if (!dtls_) return false;
  bool busy = false;
  const auto flush = [&] {
    while (auto out = dtls_->PollTransmit()) {
      busy = true;
      if (!agent_) {
        dtls_->Recycle(std::move(*out));
        continue;
      }
      if (!agent_->Send(std::move(*out), now_)) ++counters_.send_errors;
      if (spareTransmits_.size() > 0) dtls_->Recycle(spareTransmits_.Take());
    }
  };
  flush();
  while (auto ev = dtls_->PollEvent()) {
    busy = true;
    if (auto* c = std::get_if<DtlsConnected>(&*ev)) {
      base::Result<SrtpSession> s = SrtpSession::Create(c->keys, DtlsRole::kClient);
      if (!s) {
        config_.log.Warn("SRTP could not start", {{"error", s.error()}});
        failed_ = true;
      } else {
        srtp_ = std::make_unique<SrtpSession>(std::move(*s));
        dtlsUp_ = true;
        if (channels_) {
          if (base::Error err = channels_->Start(now_)) config_.log.Warn("SCTP could not start", {{"error", err}});
        }
      }
      updateState();
    } else if (auto* f = std::get_if<DtlsFailed>(&*ev)) {
      config_.log.Info("DTLS failed", {{"error", f->error}});
      failed_ = true;
      updateState();
    } else if (std::holds_alternative<DtlsClosed>(*ev)) {
      // The viewer closed the transport: the connection is closed from its side.
      peerClosed_ = true;
      updateState();
    } else if (auto* d = std::get_if<DtlsData>(&*ev)) {
      if (channels_) channels_->HandleInput(d->data);
    }
  }
  // SCTP's packets go to DTLS through the sink, whose records come out here.
  flush();
  return busy;
}

bool ConnectionCore::pumpChannels() {
  if (!channels_) return false;
  bool busy = false;
  while (auto ev = channels_->PollEvent()) {
    busy = true;
    if (auto* o = std::get_if<DataChannelOpened>(&*ev)) {
      open_[o->channel.id] = o->channel.params.label;
      emit(CoreChannelOpened{o->channel.id, o->channel.params.label});
    } else if (auto* m = std::get_if<DataChannelMessage>(&*ev)) {
      if (open_.count(m->id)) emit(CoreChannelMessage{m->id, std::move(m->data), m->is_text});
    } else if (auto* c = std::get_if<DataChannelClosed>(&*ev)) {
      if (open_.erase(c->id)) emit(CoreChannelClosed{c->id});
    } else if (std::holds_alternative<DataChannelTransportClosed>(*ev)) {
      for (const auto& [id, label] : open_) emit(CoreChannelClosed{id});
      open_.clear();
    }
  }
  return busy;
}

void ConnectionCore::onData(const IceDataEvent& d) {
  std::vector<std::uint8_t> packet = d.data;
  switch (ClassifyPacket(packet)) {
    case PacketClass::kDtls:
      if (dtls_) dtls_->HandleDatagram(packet, now_);
      break;
    case PacketClass::kRtcp: onRtcp(packet); break;
    default: break;  // the viewer sends no media; anything else is not ours
  }
}

void ConnectionCore::onRtcp(std::span<std::uint8_t> packet) {
  if (!srtp_) return;
  base::Result<std::size_t> n = srtp_->UnprotectRtcp(packet);
  if (!n) {
    ++counters_.unprotect_failures;
    return;
  }
  const std::span<const std::uint8_t> compound = packet.first(*n);
  std::vector<RtcpPacket> parsed;
  for (auto& p : ParseRtcp(compound)) {
    if (p) parsed.push_back(std::move(*p));
  }
  if (parsed.empty()) {
    ++counters_.undecodable_rtcp;
    return;
  }
  for (auto& s : stages_) s->OnIncomingRtcp(compound, parsed, now_);
  const bool keyframe = std::any_of(parsed.begin(), parsed.end(), [](const RtcpPacket& p) {
    return std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p);
  });
  if (keyframe) emit(CoreKeyframeRequest{});
}

void ConnectionCore::sendRtcp(std::vector<std::uint8_t> packet) {
  if (!srtp_ || !agent_) return;  // nothing to report to yet
  if (srtp_->ProtectRtcp(packet)) {
    ++counters_.protect_failures;
    return;
  }
  if (!agent_->Send(packet, now_)) ++counters_.send_errors;
}

void ConnectionCore::updateState() {
  PeerConnectionState s;
  if (closed_ || peerClosed_) {
    s = PeerConnectionState::kClosed;
  } else if (failed_ || iceState_ == IceState::kFailed) {
    s = PeerConnectionState::kFailed;
  } else if (iceState_ == IceState::kDisconnected) {
    s = PeerConnectionState::kDisconnected;
  } else if ((iceState_ == IceState::kConnected || iceState_ == IceState::kCompleted ||
              (iceState_ == IceState::kChecking && validPair_)) &&
             dtlsUp_) {
    // A pair that works before the nomination already carries everything.
    s = PeerConnectionState::kConnected;
  } else if (iceState_ == IceState::kNew && !dtls_) {
    s = PeerConnectionState::kNew;
  } else {
    s = PeerConnectionState::kConnecting;
  }
  // Failed and closed are for good; only closing follows a failure.
  if (s == state_ || state_ == PeerConnectionState::kClosed ||
      (state_ == PeerConnectionState::kFailed && s != PeerConnectionState::kClosed)) {
    return;
  }
  state_ = s;
  emit(CoreStateChanged{s});
}

// ---- media and data ----------------------------------------------------------------

RtpHeader ConnectionCore::header(track& t, std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                                 std::span<const std::uint8_t> payload) {
  RtpHeader h{.marker = marker,
              .payload_type = t.payloadType,
              .sequence_number = sequence,
              .timestamp = timestamp,
              .ssrc = t.ssrc};
  if (t.midId > 0 && !t.mid.empty()) (void)h.extensions.SetMid(std::uint8_t(t.midId), t.mid);
  for (auto& s : stages_) s->OnOutgoingRtp(h, payload, now_);
  return h;
}

base::Error ConnectionCore::seal(std::span<std::uint8_t> buffer, std::size_t length) {
  base::Result<std::size_t> sealed = srtp_->ProtectRtp(buffer, length);
  if (!sealed) {
    ++counters_.protect_failures;
    return sealed.error();
  }
  if (base::Result<void> sent = agent_->Send(buffer.first(*sealed), now_); !sent) {
    ++counters_.send_errors;
    return sent.error();
  }
  return {};
}

base::Error ConnectionCore::sendOne(track& t, const RtpOut& p) {
  const RtpHeader h = header(t, p.sequence, p.timestamp, p.marker, p.payload);
  scratch_.resize(h.Size() + p.payload.size() + kSrtpMaxTrailer);
  base::Result<std::size_t> n = WriteRtp(h, p.payload, scratch_);
  if (!n) return n.error();
  return seal(scratch_, *n);
}

base::Error ConnectionCore::checkSend(std::size_t index, std::size_t packets) {
  if (index >= tracks_.size() || !tracks_[index]->negotiated) {
    return base::NewError("the track is not part of the answer");
  }
  if (closed_) return base::NewError("the connection is closed");
  if (!srtp_ || !agent_) {
    // Not connected yet: the packets are dropped.
    counters_.dropped_unconnected += packets;
    return errNotConnectedYet;
  }
  return {};
}

base::Error ConnectionCore::SendRtp(std::size_t index, const RtpOut& packet, base::MonoTime now) {
  return SendRtp(index, std::span(&packet, 1), now);
}

base::Error ConnectionCore::SendRtp(std::size_t index, std::span<const RtpOut> packets, base::MonoTime now) {
  if (base::Error err = checkSend(index, packets.size())) return err == errNotConnectedYet ? base::Error() : err;
  now_ = now;
  base::Error first;
  for (const RtpOut& p : packets) {
    base::Error err = sendOne(*tracks_[index], p);
    if (err) ++counters_.rtp_send_failures;
    if (err && !first) first = err;
  }
  pump();
  return first;
}

base::Error ConnectionCore::SendRtp(std::size_t index, RtpBatch& batch, base::MonoTime now) {
  if (base::Error err = checkSend(index, batch.Packets().size())) {
    return err == errNotConnectedYet ? base::Error() : err;
  }
  now_ = now;
  static_assert(RtpBatch::kTailroom >= kSrtpMaxTrailer);
  std::vector<std::uint8_t>& bytes = batch.Bytes();
  base::Error first;
  // One route for the whole batch: nothing that could change it arrives meanwhile.
  base::Result<IceAgent::Route> route = agent_->SendRoute(now_);
  const DatagramAddress to = route ? ToDatagramAddress(route->to) : DatagramAddress{};
  for (const RtpBatch::Packet& p : batch.Packets()) {
    const std::span<const std::uint8_t> payload(bytes.data() + p.offset, p.size);
    const RtpHeader h = header(*tracks_[index], p.sequence, p.timestamp, p.marker, payload);
    const std::size_t hs = h.Size();
    base::Error err;
    if (hs > RtpBatch::kHeadroom) {
      err = sendOne(*tracks_[index], {p.sequence, p.timestamp, p.marker, payload});  // no room: a copy after all
    } else {
      std::uint8_t* start = bytes.data() + p.offset - hs;
      // The header alone, written in front of the payload.
      base::Result<std::size_t> sealed;
      if (base::Result<std::size_t> n = WriteRtp(h, {}, std::span(start, hs)); !n) {
        err = n.error();
      } else if (sealed = srtp_->ProtectRtp(std::span(start, hs + p.size + RtpBatch::kTailroom), hs + p.size);
                 !sealed) {
        ++counters_.protect_failures;
        err = sealed.error();
      } else if (!route) {
        ++counters_.send_errors;
        err = route.error();
      } else {
        batch.AddDatagram(route->base, to, p.offset - hs, *sealed);
      }
    }
    if (err) ++counters_.rtp_send_failures;
    if (err && !first) first = err;
  }
  pump();
  return first;
}

base::Error ConnectionCore::SendSample(std::size_t index, std::span<const std::uint8_t> sample, base::Duration duration,
                                       base::MonoTime now) {
  if (index >= tracks_.size() || !tracks_[index]->sampler) return base::NewError("the track is not part of the answer");
  track& t = *tracks_[index];
  const std::uint32_t ts = t.sampler->NextSampleTimestamp(duration);
  const std::uint16_t seq = t.sampler->NextHeader(ts, false).sequence_number;
  return SendRtp(index, RtpOut{seq, ts, false, sample}, now);
}

std::uint8_t ConnectionCore::TrackPayloadType(std::size_t index) const {
  return index < tracks_.size() ? tracks_[index]->payloadType : 0;
}

bool ConnectionCore::TrackNegotiated(std::size_t index) const {
  return index < tracks_.size() && tracks_[index]->negotiated;
}

base::Error ConnectionCore::SendData(std::uint16_t channel, std::span<const std::uint8_t> data, bool is_text,
                                     base::MonoTime now) {
  if (!channels_ || closed_ || !open_.count(channel)) return base::NewError("the data channel is not open");
  now_ = now;
  base::Error err = channels_->Send(channel, data, is_text);
  pump();
  return err;
}

base::Error ConnectionCore::SendDataBuffer(std::uint16_t channel, std::vector<std::uint8_t>&& data, bool is_text,
                                           base::MonoTime now) {
  if (!channels_ || closed_ || !open_.count(channel)) return base::NewError("the data channel is not open");
  now_ = now;
  base::Error err = channels_->SendBuffer(channel, std::move(data), is_text);
  pump();
  return err;
}

std::vector<std::uint8_t> ConnectionCore::SpareDataBuffer() {
  return channels_ ? channels_->SpareBuffer() : std::vector<std::uint8_t>();
}

std::size_t ConnectionCore::MaxMessageSize() const {
  if (!negotiated_ || !negotiated_->Data()) return 0;
  return std::size_t(negotiated_->Data()->remote_max_message_size);
}

std::size_t ConnectionCore::BufferedAmount(std::uint16_t channel) const {
  return channels_ ? channels_->BufferedAmount(channel) : 0;
}

void ConnectionCore::RecycleTransmit(std::vector<std::uint8_t>&& data) { spareTransmits_.Give(std::move(data)); }

std::optional<SctpDrain> ConnectionCore::DataDrain(base::MonoTime now) {
  if (!channels_) return std::nullopt;
  return channels_->association().Drain(now);
}

// ---- the end -----------------------------------------------------------------------

void ConnectionCore::Close(base::MonoTime now) {
  if (closed_) return;
  now_ = now;
  pumping_ = true;  // what the layers say now goes out, but no new work starts
  if (channels_) {
    channels_->Close();  // the abort goes out through DTLS
    pumpDtls();
  }
  if (dtls_) {
    dtls_->Close(now);
    pumpDtls();
  }
  if (agent_) {
    agent_->Close(now);
    while (auto t = agent_->PollTransmit()) transmits_.push_back({t->base, t->to, std::move(t->data)});
  }
  pumping_ = false;
  for (const auto& [id, label] : open_) emit(CoreChannelClosed{id});
  open_.clear();
  closed_ = true;
  updateState();
}

std::optional<CoreTransmit> ConnectionCore::PollTransmit() { return base::PopFront(transmits_); }

std::optional<CoreEvent> ConnectionCore::PollEvent() { return base::PopFront(events_); }

std::optional<IcePairInfo> ConnectionCore::SelectedPair() const {
  return agent_ ? agent_->SelectedPair() : std::nullopt;
}

}  // namespace fernlight::webrtc
