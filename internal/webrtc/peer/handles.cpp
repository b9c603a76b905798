// The connection's handles and its own public calls: each goes to the network
// thread, or reads what that thread last published.
#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/webrtc/dtls/dtls_certificate.h"
#include "internal/webrtc/dtls/srtp_session.h"
#include "internal/webrtc/peer/peer_connection.h"
#include "internal/webrtc/peer/peer_connection_impl.h"

namespace fernlight::webrtc {

base::Error StartStack() { return InitSrtp(); }

// ---- handles ---------------------------------------------------------------------

std::string DataChannel::Label() const { return st_->label; }
std::uint16_t DataChannel::Id() const { return st_->id; }
bool DataChannel::IsOpen() const { return st_->open; }

base::Error DataChannel::Send(std::span<const std::uint8_t> data, bool is_text) {
  auto pc = st_->pc.lock();
  if (!pc || !st_->open) return base::NewError("the data channel is not open");
  if (st_->maxMessage != 0 && data.size() > st_->maxMessage) {
    return base::NewError(
        fmt::format("message of {} bytes is longer than the peer accepts ({} bytes)", data.size(), st_->maxMessage));
  }
  const std::size_t size = data.size();
  st_->queued += size;
  PeerConnection::Impl* impl = pc.get();
  auto st = st_;
  std::vector<std::uint8_t> copy = st_->takeSpare();
  copy.assign(data.begin(), data.end());
  if (!pc->post([impl, st, size, text = is_text, copy = std::move(copy)]() mutable {
        const base::MonoTime now = base::MonoNow();
        if (base::Error err = impl->core->SendDataBuffer(st->id, std::move(copy), text, now); err && st->open) {
          impl->core->NoteChannelSendError();
          impl->log.Warn("data channel message not sent", {{"error", err}, {"bytes", std::to_string(size)}});
        }
        impl->pump(now);
        st->refill(*impl->core);
        st->queued -= size;  // after SCTP's count came in: never too little in between
      })) {
    st_->queued -= size;
    return errPeerConnectionClosed;
  }
  return {};
}

std::size_t DataChannel::BufferedAmount() const { return st_->queued + st_->sctpBuffered; }

SctpDrain DataChannel::Drain() const {
  SctpDrain d;
  if (auto pc = st_->pc.lock()) {
    std::lock_guard lock(pc->mu);
    d = pc->drain;
  }
  d.waiting += st_->queued;
  return d;
}

void DataChannel::OnDrain(std::size_t below, std::function<void()> f) {
  auto pc = st_->pc.lock();
  if (!pc) return;
  auto run = [st = st_, f = std::move(f)] {
    if (st->open) f();
  };
  {
    std::lock_guard lock(pc->mu);
    if (pc->closing) return;
    // Already below it (a look since the caller's): at once.
    if (pc->drain.waiting + st_->queued >= below) {
      pc->drainWaiter = std::move(run);
      pc->drainBelow = below;
      return;
    }
    pc->drainWaiter = nullptr;
  }
  pc->dispatch(std::move(run));
}

void DataChannel::OnOpen(std::function<void()> f) {
  std::lock_guard lock(st_->mu);
  st_->onOpen = std::move(f);
}
void DataChannel::OnClose(std::function<void()> f) {
  std::lock_guard lock(st_->mu);
  st_->onClose = std::move(f);
}
void DataChannel::OnMessage(MessageHandler f) {
  std::lock_guard lock(st_->mu);
  st_->onMessage = std::move(f);
}

TrackKind LocalTrack::Kind() const { return st_->kind; }
const std::string& LocalTrack::Id() const { return st_->id; }
const std::string& LocalTrack::StreamId() const { return st_->stream; }
std::uint8_t LocalTrack::PayloadType() const { return st_->payloadType; }
std::uint32_t LocalTrack::Ssrc() const { return st_->ssrc; }

base::Error LocalTrack::WriteRtp(std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                                 std::span<const std::uint8_t> payload) {
  if (!st_->negotiated) return base::NewError("the track is not part of the answer");
  auto pc = st_->pc.lock();
  if (!pc) return errPeerConnectionClosed;
  std::vector<std::uint8_t> copy(payload.begin(), payload.end());
  auto st = st_;
  PeerConnection::Impl* impl = pc.get();
  if (!pc->post([impl, st, sequence, timestamp, marker, copy = std::move(copy)] {
        const base::MonoTime now = base::MonoNow();
        base::Ignore(impl->core->SendRtp(st->index, ConnectionCore::RtpOut{sequence, timestamp, marker, copy}, now),
                     "counted as the connection's rtp_send_failures");
        impl->pump(now);
      })) {
    return errPeerConnectionClosed;
  }
  return {};
}

RtpBatch LocalTrack::NewBatch() {
  std::lock_guard lock(st_->spareMu);
  return st_->spare.Take();
}

base::Error LocalTrack::WriteRtpBatch(RtpBatch batch) {
  if (!st_->negotiated) return base::NewError("the track is not part of the answer");
  auto pc = st_->pc.lock();
  if (!pc) return errPeerConnectionClosed;
  auto st = st_;
  PeerConnection::Impl* impl = pc.get();
  {
    std::lock_guard lock(st->waitMu);
    st->waiting.push_back(base::MonoNow());
  }
  if (!pc->post([impl, st, batch = std::move(batch)]() mutable {
        const base::MonoTime now = base::MonoNow();
        base::Ignore(impl->core->SendRtp(st->index, batch, now), "counted as the connection's rtp_send_failures");
        impl->transmitBatch(batch, now);
        {
          std::lock_guard lock(st->waitMu);
          if (!st->waiting.empty()) st->waiting.pop_front();
        }
        impl->pump(now);
        st->recycle(batch);
      })) {
    std::lock_guard lock(st->waitMu);
    if (!st->waiting.empty()) st->waiting.pop_back();
    return errPeerConnectionClosed;
  }
  return {};
}

base::Duration LocalTrack::Behind() const {
  std::lock_guard lock(st_->waitMu);
  if (st_->waiting.empty()) return base::Duration::zero();
  return std::max(base::Duration::zero(), base::MonoNow() - st_->waiting.front());
}

base::Error LocalTrack::WriteSample(std::span<const std::uint8_t> sample, base::Duration duration) {
  if (!st_->negotiated) return base::NewError("the track is not part of the answer");
  auto pc = st_->pc.lock();
  if (!pc) return errPeerConnectionClosed;
  std::vector<std::uint8_t> copy(sample.begin(), sample.end());
  auto st = st_;
  PeerConnection::Impl* impl = pc.get();
  if (!pc->post([impl, st, duration, copy = std::move(copy)] {
        const base::MonoTime now = base::MonoNow();
        base::Ignore(impl->core->SendSample(st->index, copy, duration, now),
                     "counted as the connection's rtp_send_failures");
        impl->pump(now);
      })) {
    return errPeerConnectionClosed;
  }
  return {};
}

// ---- the connection's own calls ----------------------------------------------------

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config) {
  base::Result<Certificate> cert = Certificate::Generate();
  if (!cert) return base::Fail(base::Wrap("no certificate for DTLS", cert.error()));
  if (base::Error err = StartStack()) return base::Fail(err);
  auto impl = std::make_shared<Impl>(std::move(config));
  impl->log = impl->config.log;
  ConnectionCoreConfig cc{.certificate = *cert};
  cc.ice_disconnected_timeout = impl->config.ice_disconnected_timeout;
  cc.ice_failed_timeout = impl->config.ice_failed_timeout;
  cc.ice_keepalive_interval = impl->config.ice_keepalive_interval;
  cc.wall_anchor = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  cc.mono_anchor = base::MonoNow();
  cc.log = impl->log;
  impl->core = std::make_unique<ConnectionCore>(std::move(cc));
  impl->start();
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::OnLocalCandidate(std::function<void(std::optional<IceCandidateInit>)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onCandidate = std::move(f);
}
void PeerConnection::OnDataChannel(std::function<void(DataChannel)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onChannel = std::move(f);
}
void PeerConnection::OnStateChange(std::function<void(PeerConnectionState)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onState = std::move(f);
}
void PeerConnection::OnKeyframeRequest(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onKeyframe = std::move(f);
}
void PeerConnection::OnTick(base::Duration period, std::function<void()> f) {
  auto clock = impl_->config.clock ? impl_->config.clock : base::RealClock();
  auto t = std::make_shared<Ticker>(std::move(clock), period, std::move(f), impl_->events);
  std::shared_ptr<Ticker> old;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    old = std::exchange(impl_->tick, t);
  }
  if (old) old->stop();
  t->arm();
}

base::Error PeerConnection::SetRemoteOffer(std::string_view sdp) {
  Impl* impl = impl_.get();
  return impl->call<base::Error>([impl, sdp] { return impl->setOffer(sdp); }, errPeerConnectionClosed);
}

bool PeerConnection::OfferHasSection(TrackKind kind) const {
  std::lock_guard lock(impl_->mu);
  return kind == TrackKind::kVideo ? impl_->videoSection : impl_->audioSection;
}

bool PeerConnection::OfferHasRoomFor(TrackKind kind) const {
  std::lock_guard lock(impl_->mu);
  return kind == TrackKind::kVideo ? impl_->offerVideo : impl_->offerAudio;
}

base::Result<LocalTrack> PeerConnection::AddTrack(TrackKind kind, std::string id, std::string stream) {
  Impl* impl = impl_.get();
  return impl->call<base::Result<LocalTrack>>(
      [&]() -> base::Result<LocalTrack> {
        std::uint32_t ssrc = 0;
        while (ssrc == 0) ssrc = base::SecureRandomValue<std::uint32_t>();
        base::Result<std::size_t> index = impl->core->AddTrack(kind, id, stream, ssrc);
        if (!index) return base::Fail(index.error());
        auto st = std::make_shared<LocalTrack::State>();
        st->pc = impl->weak_from_this();
        st->kind = kind;
        st->id = std::move(id);
        st->stream = std::move(stream);
        st->ssrc = ssrc;
        st->index = *index;
        impl->tracks.push_back(st);
        return LocalTrack(st);
      },
      base::Fail(errPeerConnectionClosed));
}

base::Result<std::string> PeerConnection::CreateAnswer() {
  Impl* impl = impl_.get();
  return impl->call<base::Result<std::string>>([impl] { return impl->answer(); }, base::Fail(errPeerConnectionClosed));
}

base::Error PeerConnection::AddRemoteCandidate(const IceCandidateInit& c) {
  Impl* impl = impl_.get();
  return impl->call<base::Error>([impl, &c] { return impl->addRemote(c); }, errPeerConnectionClosed);
}

PeerConnectionState PeerConnection::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

std::optional<PeerConnection::CandidatePairTypes> PeerConnection::SelectedCandidatePair() const {
  std::lock_guard lock(impl_->mu);
  return impl_->selected;
}

ConnectionCounters PeerConnection::Counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

LinkStats PeerConnection::Link() const {
  std::lock_guard lock(impl_->mu);
  return impl_->link;
}

void PeerConnection::Close() { impl_->close(); }

}  // namespace fernlight::webrtc
