#include "internal/webrtc/core/fake_network.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/webrtc/dtls/srtp_session.h"

namespace fernlight::webrtc::testing {

namespace asio = boost::asio;

FakeNetwork::FakeNetwork(LinkConditions conditions, std::uint32_t seed) : c_(conditions), rng_(seed) {}

void FakeNetwork::Send(const Endpoint& from, const Endpoint& to, Bytes data, base::MonoTime now) {
  ++stats_.sent;
  std::uniform_real_distribution<double> unit(0, 1);
  if (c_.loss > 0 && unit(rng_) < c_.loss) {
    ++stats_.lost;
    return;
  }
  base::MonoTime leaves = now;
  if (c_.rate_bps > 0) {
    base::MonoTime& free = linkFree_[from];
    if (free < now) free = now;
    // What waits longer than the queue holds is dropped at its tail.
    const auto queued = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(double(c_.queue_bytes) * 8 / double(c_.rate_bps)));
    if (free - now > queued) {
      ++stats_.lost;
      return;
    }
    free += std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(double(data.size()) * 8 / double(c_.rate_bps)));
    leaves = free;
  }
  base::MonoTime at = leaves + c_.latency;
  if (c_.jitter > base::Duration(0)) {
    at += base::Duration(std::uniform_int_distribution<std::int64_t>(0, c_.jitter.count() - 1)(rng_));
  }
  if (c_.reorder > 0 && unit(rng_) < c_.reorder) {
    ++stats_.reordered;
    at += c_.reorder_delay;
  }
  queue_.push({at, order_++, {from, to, std::move(data)}});
}

std::optional<FakeNetwork::Delivery> FakeNetwork::PollDelivery(base::MonoTime now) {
  if (queue_.empty() || queue_.top().at > now) return std::nullopt;
  Delivery d = std::move(const_cast<pending&>(queue_.top()).d);
  queue_.pop();
  ++stats_.delivered;
  return d;
}

std::optional<base::MonoTime> FakeNetwork::NextDelivery() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().at;
}

// ---- the harness -------------------------------------------------------------------

const Endpoint CoreHarness::kAnswererAddress(asio::ip::make_address("192.0.2.1"), 50000);
const Endpoint CoreHarness::kOffererAddress(asio::ip::make_address("192.0.2.2"), 40000);

namespace {

// The latest virtual time any harness of this process reached.
std::mutex latestMu;
base::MonoTime latest{};

base::MonoTime startTime() {
  std::lock_guard lock(latestMu);
  return std::max(base::MonoNow(), latest + std::chrono::seconds(1));
}

void noteTime(base::MonoTime t) {
  std::lock_guard lock(latestMu);
  latest = std::max(latest, t);
}

}  // namespace

CoreHarness::CoreHarness(Options options, base::MonoTime start)
    : options_(options),
      now_(start),
      start_(start),
      realStart_(std::chrono::steady_clock::now()),
      net_(options.link, options.seed) {}

CoreHarness::~CoreHarness() { noteTime(now_); }

base::Result<std::unique_ptr<CoreHarness>> CoreHarness::Create(Options options) {
  base::Result<Certificate> cert = Certificate::Generate();
  if (!cert) return base::Fail(cert.error());
  if (base::Error err = InitSrtp()) return base::Fail(err);
  std::unique_ptr<CoreHarness> h(new CoreHarness(options, startTime()));
  ConnectionCoreConfig cc{.certificate = *cert};
  cc.wall_anchor = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  cc.mono_anchor = h->now_;
  cc.dtls_retransmit_timeout = options.dtls_retransmit_timeout;
  cc.dtls_handshake_timeout = options.dtls_handshake_timeout;
  h->core_ = std::make_unique<ConnectionCore>(std::move(cc));
  base::Result<std::unique_ptr<OffererCore>> off = OffererCore::Create(options.offerer, kOffererAddress, h->now_);
  if (!off) return base::Fail(off.error());
  h->offerer_ = std::move(*off);
  CoreHarness* raw = h.get();
  h->offerer_->on_message = [raw](ByteView data, bool text) {
    raw->offererMessages.emplace_back(std::string(data.begin(), data.end()), text);
  };
  h->offerer_->on_rtcp = [raw](ByteView plain) { raw->offererRtcp.emplace_back(plain.begin(), plain.end()); };
  h->offerer_->on_rtp = [raw](std::size_t, std::optional<ByteView> plain) {
    if (plain) {
      raw->offererRtp.emplace_back(plain->begin(), plain->end());
    } else {
      ++raw->offererRejectedRtp;
    }
  };
  return h;
}

base::Error CoreHarness::Negotiate() {
  if (base::Error err = core_->SetRemoteOffer(offerer_->Offer())) return err;
  if (options_.video) {
    base::Result<std::size_t> t = core_->AddTrack(TrackKind::kVideo, "screen", "vor-screen", 0x1234abcd);
    if (!t) return t.error();
    video_ = *t;
  }
  base::Result<std::string> answer = core_->CreateAnswer(now_);
  if (!answer) return answer.error();
  if (base::Result<void> added = core_->AddBase(1, kAnswererAddress, CandidateType::kHost, std::nullopt, now_);
      !added) {
    return added.error();
  }
  core_->EndOfBases(now_);
  answer_ = *answer;
  answerAt_ = now_ + options_.answer_delay;
  deliverAnswer();
  Flush();
  return answerError_;
}

bool CoreHarness::deliverAnswer() {
  if (!answer_ || now_ < answerAt_) return true;
  answerError_ = offerer_->SetAnswer(*answer_, now_);
  answer_.reset();
  Flush();
  return !answerError_;
}

base::Error CoreHarness::SendBatch(std::size_t track, RtpBatch& batch, std::size_t lose) {
  base::Error err = core_->SendRtp(track, batch, now_);
  for (const RtpBatch::Datagram& d : batch.Datagrams()) {
    if (lose > 0) {
      --lose;
      continue;
    }
    const std::span<const std::uint8_t> b = batch.DatagramBytes(d);
    net_.Send(kAnswererAddress, FromDatagramAddress(batch.DatagramTo()), std::vector<std::uint8_t>(b.begin(), b.end()),
              now_);
  }
  return err;
}

void CoreHarness::Flush() {
  for (bool more = true; more;) {
    more = false;
    while (auto t = core_->PollTransmit()) {
      more = true;
      if (!firstDtlsSent && !t->data.empty() && t->data[0] >= 20 && t->data[0] <= 63) firstDtlsSent = now_;
      net_.Send(kAnswererAddress, t->to, std::move(t->data), now_);
    }
    while (auto e = core_->PollEvent()) {
      more = true;
      if (auto* c = std::get_if<CoreLocalCandidate>(&*e)) {
        offerer_->AddCandidate(c->candidate.candidate, now_);
      } else if (std::holds_alternative<CoreGatheringDone>(*e)) {
        offerer_->AddCandidate("", now_);
      } else if (auto* s = std::get_if<CoreStateChanged>(&*e)) {
        if (s->state == PeerConnectionState::kConnected) connected = true;
      } else if (std::holds_alternative<CoreSelectedPair>(*e)) {
        if (!pairSelected) pairSelected = now_;
      } else if (auto* o = std::get_if<CoreChannelOpened>(&*e)) {
        if (!channel) channel = o->id;
      }
      events.push_back(std::move(*e));
    }
    while (auto d = offerer_->PollTransmit()) {
      more = true;
      net_.Send(kOffererAddress, d->to, std::move(d->data), now_);
    }
  }
}

bool CoreHarness::Run(const std::function<bool()>& done, base::Duration limit) {
  const base::MonoTime end = now_ + limit;
  for (;;) {
    while (auto d = net_.PollDelivery(now_)) {
      if (d->to == kAnswererAddress) {
        core_->HandleDatagram(1, d->from, d->data, now_);
      } else if (d->to == kOffererAddress) {
        offerer_->HandleDatagram(d->from, d->data, now_);
      }
      Flush();
    }
    if (!deliverAnswer()) return false;
    if (done()) return true;
    if (now_ >= end) return false;
    std::optional<base::MonoTime> next = net_.NextDelivery();
    if (answer_ && (!next || answerAt_ < *next)) next = answerAt_;
    for (auto t : {core_->NextDeadline(), offerer_->NextDeadline()}) {
      if (t && (!next || *t < *next)) next = t;
    }
    // Nothing at all to wait for: time still passes, up to the end. A deadline
    // that is due already and stays so (a layer waiting for OpenSSL's clock)
    // moves time on by a millisecond.
    const base::MonoTime to = next.value_or(end);
    base::MonoTime step = std::min(to > now_ ? to : now_ + std::chrono::milliseconds(1), end);
    if (options_.real_time) {
      const base::MonoTime real =
          start_ + std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - realStart_);
      if (step > real) {
        // Waiting for OpenSSL's and usrsctp's clock (see the class comment).
        std::this_thread::sleep_for(std::min<base::Duration>(step - real, std::chrono::milliseconds(5)));
        continue;
      }
    }
    now_ = step;
    if (auto t = core_->NextDeadline(); t && *t <= now_) core_->HandleTimeout(now_);
    if (auto t = offerer_->NextDeadline(); t && *t <= now_) offerer_->HandleTimeout(now_);
    Flush();
  }
}

}  // namespace fernlight::webrtc::testing
