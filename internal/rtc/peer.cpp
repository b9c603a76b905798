#include "internal/rtc/peer.h"

#include <openssl/rand.h>

#include <cstdio>

#include "internal/base/byte_order.h"
#include "internal/base/text.h"

namespace fernlight::rtc {
namespace {

const base::Error errNoVideo = base::NewError("no video track on this peer");
const base::Error errNoSound = base::NewError("no sound track on this peer");
const base::Error errChannelNotOpen = base::NewError("control channel not open");

base::SysTime wallNow() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

}  // namespace

std::uint32_t nextVideoTimestamp(std::uint32_t base, base::Duration elapsed, std::optional<std::uint32_t> last) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::uint32_t ts = std::uint32_t(base + std::uint64_t(seconds * 90000.0));
  if (last && std::int32_t(ts - *last) <= 0) ts = *last + 1;
  return ts;
}

std::uint64_t NTPTime(base::SysTime t) { return webrtc::RtcpNtpTime(t); }

std::optional<base::Duration> RoundTrip(base::SysTime now, std::uint32_t lsr, std::uint32_t dlsr) {
  return webrtc::RtcpRoundTrip(now, lsr, dlsr);
}

base::Error StartStack() { return webrtc::StartStack(); }

Peer::Peer(PeerConfig cfg) : ViewerLink(cfg.Clock), cfg_(std::move(cfg)) {}

// The connection's time-outs and keep-alive are the stack's defaults (10 s
// disconnected, 30 s failed, 2 s between keep-alives).
base::Result<std::shared_ptr<Peer>> Peer::NewPeer(PeerConfig cfg) {
  webrtc::PeerConnectionConfig pcc;
  for (const ICEServer& s : cfg.ICE) pcc.ice_servers.push_back({s.URLs, s.Username, s.Credential});
  pcc.loopback = cfg.Loopback;
  pcc.host_addresses = cfg.HostAddresses;
  pcc.log = cfg.Log;
  pcc.clock = cfg.Clock;
  base::Result<std::unique_ptr<webrtc::PeerConnection>> pc = webrtc::PeerConnection::Create(std::move(pcc));
  if (!pc) return base::Fail(pc.error());

  std::shared_ptr<Peer> p(new Peer(std::move(cfg)));
  p->pc_ = std::move(*pc);
  p->start_ = base::MonoNow();
  unsigned char r[6] = {};
  if (RAND_bytes(r, sizeof r) != 1) return base::Fail(base::NewError("no secure random bytes"));
  p->seq_ = base::byteorder::Get16(r, 0);
  p->tsBase_ = base::byteorder::Get32(r, 2);

  std::weak_ptr<Peer> weak = p;
  p->pc_->OnLocalCandidate([weak](std::optional<webrtc::IceCandidateInit> c) {
    if (auto self = weak.lock()) self->onCandidate(std::move(c));
  });
  p->pc_->OnDataChannel([weak](webrtc::DataChannel dc) {
    if (auto self = weak.lock()) self->onChannel(std::move(dc));
  });
  p->pc_->OnStateChange([weak](webrtc::PeerConnectionState s) {
    if (auto self = weak.lock()) self->onState(s);
  });
  // The owners' pointer shares the peer with its own handlers, which hold it
  // for a moment while they run: when the owners let go, the peer is
  // shut down there and then, so no callback of theirs runs after that even if
  // a handler still holds the peer.
  return std::shared_ptr<Peer>(p.get(), [p](Peer*) mutable {
    p->shutdown();
    p.reset();
  });
}

Peer::~Peer() { shutdown(); }

void Peer::shutdown() {
  closed_ = true;
  if (pc_) pc_->Close();  // waits for a handler under way, unless this is one
}

void Peer::onCandidate(std::optional<webrtc::IceCandidateInit> c) {
  if (!c) return;  // the end of gathering is not signalled
  Envelope e;
  e.V = 1;
  e.Kind = "candidate";
  e.Candidate = rtc::Candidate{c->candidate, c->sdp_mid, c->sdp_mline_index};
  {
    std::lock_guard lock(answerMu_);
    if (!answered_) {
      pending_.push_back(std::move(e));
      return;
    }
  }
  if (base::Error err = cfg_.Send(e)) cfg_.Log.Warn("could not send candidate", {{"error", err}});
}

void Peer::onChannel(webrtc::DataChannel dc) {
  {
    std::lock_guard lock(dcMu_);
    dc_ = dc;
  }
  cfg_.Log.Info("viewer control channel arrived", {{"participant", cfg_.Participant}, {"label", dc.Label()}});
  std::weak_ptr<Peer> weak = weak_from_this();
  dc.OnOpen([weak] {
    if (auto self = weak.lock())
      self->cfg_.Log.Info("viewer control channel open", {{"participant", self->cfg_.Participant}});
  });
  dc.OnClose([weak] {
    if (auto self = weak.lock()) {
      self->cfg_.Log.Info("viewer control channel closed", {{"participant", self->cfg_.Participant}});
    }
  });
  dc.OnMessage([weak](std::span<const std::uint8_t> data, bool isText) {
    auto self = weak.lock();
    if (self && self->cfg_.OnData) self->cfg_.OnData(data, isText);
  });
}

void Peer::onState(webrtc::PeerConnectionState s) {
  const std::string_view name = webrtc::PeerConnectionStateName(s);
  cfg_.Log.Debug("peer connection state", {{"participant", cfg_.Participant}, {"state", name}});
  if (s == webrtc::PeerConnectionState::kFailed || s == webrtc::PeerConnectionState::kClosed) finish(name);
}

void Peer::finish(std::string_view reason) {
  if (closed_.exchange(true)) return;
  if (cfg_.OnClosed) cfg_.OnClosed(reason);
}

base::Error Peer::HandleOffer(std::string_view sdp) {
  if (base::Error err = pc_->SetRemoteOffer(sdp)) return base::Wrap("offer refused", err);
  if (cfg_.Codec == "h264") {
    base::Result<webrtc::LocalTrack> t = pc_->AddTrack(webrtc::TrackKind::kVideo, "screen", "vor-screen");
    if (!t) return base::Wrap("the offer has no place for a video track", t.error());
    track_ = *t;
    trackSet_.store(true, std::memory_order_release);
    std::weak_ptr<Peer> weak = weak_from_this();
    // The viewer's PLI or FIR: what is left of its RTCP for the peer, the
    // connection's stages read the rest (and resend what its NACKs name).
    pc_->OnKeyframeRequest([weak] {
      if (auto self = weak.lock()) self->RequestLossKeyframe();
    });
    if (cfg_.OnLink) {
      pc_->OnTick(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->reportLink();
        // When self was the last reference, ~Peer has just run here.
      });
    }
  }
  if (cfg_.Audio && pc_->OfferHasSection(webrtc::TrackKind::kAudio)) {
    base::Result<webrtc::LocalTrack> t = pc_->AddTrack(webrtc::TrackKind::kAudio, "sound", "vor-sound");
    if (!t) {
      cfg_.Log.Info("the viewer's offer has no place for sound; continuing without it",
                    {{"participant", cfg_.Participant}, {"error", t.error()}});
    } else {
      audio_ = *t;
    }
  }
  base::Result<std::string> answer = pc_->CreateAnswer();
  if (!answer) return answer.error();
  Envelope e;
  e.V = 1;
  e.Kind = "answer";
  e.SDP = *answer;
  if (base::Error err = cfg_.Send(e)) return err;
  std::vector<Envelope> taken;
  {
    std::lock_guard lock(answerMu_);
    answered_ = true;
    taken.swap(pending_);
  }
  for (const Envelope& c : taken) {
    if (base::Error err = cfg_.Send(c)) cfg_.Log.Warn("could not send candidate", {{"error", err}});
  }
  return {};
}

base::Error Peer::AddCandidate(const rtc::Candidate& c) {
  return pc_->AddRemoteCandidate({c.Candidate, c.SDPMid, c.SDPMLineIndex});
}

bool Peer::WantsKeyframe() {
  if (!keyReq_ || !picturesReach()) return false;
  return keyReq_.exchange(false);
}

base::Error Peer::WriteSample(std::span<const std::uint8_t> accessUnit, base::Duration) {
  if (!track_) return errNoVideo;
  // The payloads go straight into the batch, where the network thread puts the
  // headers in front of them and seals them: one copy on the way to the wire,
  // one hand-off per access unit.
  webrtc::RtpBatch batch = track_->NewBatch();
  // Each packet carries at most MaxPayload bytes and adds a fragment header or two.
  const std::size_t packets = accessUnit.size() / payloader_.MaxPayload() + 1;
  batch.Reserve(packets, accessUnit.size() + 2 * packets);
  {
    std::lock_guard lock(rtpMu_);
    const std::uint32_t ts =
        nextVideoTimestamp(tsBase_, base::MonoNow() - start_, sentOne_ ? std::optional(lastTS_) : std::nullopt);
    lastTS_ = ts;
    sentOne_ = true;
    payloader_.Write(accessUnit, seq_, ts, batch);
  }
  if (batch.Empty()) return {};
  return track_->WriteRtpBatch(std::move(batch));
}

base::Duration Peer::VideoBehind() const {
  if (!trackSet_.load(std::memory_order_acquire)) return base::Duration::zero();
  return track_->Behind();
}

base::Error Peer::WriteAudio(std::span<const std::uint8_t> packet, base::Duration duration) {
  if (!audio_) return errNoSound;
  return audio_->WriteSample(packet, duration);
}

base::Error Peer::ChannelSend(std::span<const std::uint8_t> data, bool isText) {
  std::optional<webrtc::DataChannel> dc;
  {
    std::lock_guard lock(dcMu_);
    dc = dc_;
  }
  if (!dc || !dc->IsOpen()) return errChannelNotOpen;
  return dc->Send(data, isText);
}

void Peer::Close() {
  if (!closing_.exchange(true) && !closed_) {
    Envelope bye;
    bye.V = 1;
    bye.Kind = "bye";
    (void)cfg_.Send(bye);
  }
  pc_->Close();
  finish("closed");
}

void Peer::CloseQuietly() {
  // The connection reports its closed state while it closes; finishing first
  // keeps the reason this close is for.
  closing_ = true;
  finish("replaced");
  pc_->Close();
}

std::optional<webrtc::DataChannel> Peer::channel() const {
  std::lock_guard lock(dcMu_);
  return dc_;
}

std::size_t Peer::Buffered() const {
  const std::optional<webrtc::DataChannel> dc = channel();
  return dc ? dc->BufferedAmount() : 0;
}

std::optional<ChannelDrain> Peer::Drain() const {
  const std::optional<webrtc::DataChannel> dc = channel();
  if (!dc) return std::nullopt;
  const webrtc::SctpDrain d = dc->Drain();
  return ChannelDrain{d.acknowledged, d.busy, d.waiting, d.carried};
}

void Peer::AwaitDrain(std::size_t below) {
  std::optional<webrtc::DataChannel> dc = channel();
  if (!dc) return;
  dc->OnDrain(below, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->SendWaiting();
  });
}

bool Peer::DataChannelOpen() const {
  std::lock_guard lock(dcMu_);
  return dc_ && dc_->IsOpen();
}

bool Peer::Connected() const { return pc_->State() == webrtc::PeerConnectionState::kConnected; }

LinkReport Peer::Link() const {
  LinkReport r;
  r.At = wallNow();
  const webrtc::LinkStats link = pc_->Link();
  if (link.figures.reported) {
    r.Loss = link.figures.loss;
    r.RTT = link.figures.rtt;
  }
  r.Estimate = link.estimate;
  if (auto pair = pc_->SelectedCandidatePair()) {
    r.Relay = pair->local == webrtc::CandidateType::kRelay || pair->remote == webrtc::CandidateType::kRelay;
  }
  return r;
}

DrainFigures Peer::LinkFigures() const {
  DrainFigures f;
  if (auto rtt = pc_->Link().channel_rtt) f.RTT = *rtt;
  if (auto pair = pc_->SelectedCandidatePair()) {
    f.Relay = pair->local == webrtc::CandidateType::kRelay || pair->remote == webrtc::CandidateType::kRelay;
  }
  return f;
}

void Peer::logLink(const LinkReport& r) const {
  const webrtc::ConnectionCounters c = pc_->Counters();
  char loss[16];
  std::snprintf(loss, sizeof loss, "%.4f", r.Loss);
  cfg_.Log.Debug("peer link", {{"participant", cfg_.Participant},
                               {"estimate", r.Estimate},
                               {"loss", std::string_view(loss)},
                               {"rtt", r.RTT},
                               {"relay", r.Relay},
                               {"send_errors", c.send_errors},
                               {"srtp_failures", c.protect_failures},
                               {"undecryptable_rtcp", c.unprotect_failures},
                               {"rtp_send_failures", c.rtp_send_failures}});
}

void Peer::reportLink() {
  if (closed_ || !Connected()) return;
  const LinkReport r = Link();
  logLink(r);
  cfg_.OnLink(r);
}

}  // namespace fernlight::rtc
