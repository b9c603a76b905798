#include "internal/webrtc/core/fake_offerer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/thread.h"
#include "internal/webrtc/core/demux.h"
#include "internal/webrtc/dtls/dtls_certificate.h"
#include "internal/webrtc/dtls/dtls_transport.h"
#include "internal/webrtc/dtls/srtp_session.h"
#include "internal/webrtc/ice/ice_agent.h"
#include "internal/webrtc/ice/ice_candidate.h"
#include "internal/base/pop_front.h"
#include "internal/webrtc/sctp/data_channel.h"
#include "internal/webrtc/sdp/sdp.h"
#include "internal/webrtc/sdp/sdp_answer.h"

namespace fernlight::webrtc::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

IceConfig controlling() {
  IceConfig c;
  c.role = IceRole::kControlling;
  return c;
}

}  // namespace

// ---- the protocols -----------------------------------------------------------------

struct OffererCore::State {
  State(Certificate c, const Endpoint& l) : cert(std::move(c)), local(l), agent(controlling()) {}

  void pump();
  void onData(Bytes& data);
  void onRtp(Bytes& data);
  void flushTexts();
  void fail(std::string why);

  OffererCore* owner = nullptr;
  FakeOffererOptions options;
  Certificate cert;
  Endpoint local;
  IceAgent agent;
  std::vector<std::string> candidates;
  base::MonoTime now{};  // the current call's
  std::optional<DtlsTransport> dtls;
  std::optional<SrtpSession> srtp;
  std::unique_ptr<DataChannelTransport> channels;  // none without a data channel
  std::optional<std::uint16_t> channel;
  struct message {
    Bytes data;
    bool is_text = true;
  };
  std::deque<message> texts;  // waiting for the channel
  std::vector<Bytes> early;   // DTLS before the answer
  std::deque<Datagram> out;
  bool connected = false, open = false;
  std::string failure;
  std::optional<SrtpProfile> profile;
  std::uint64_t changes = 0;
};

base::Result<std::unique_ptr<OffererCore>> OffererCore::Create(FakeOffererOptions options, const Endpoint& local,
                                                               base::MonoTime now) {
  base::Result<Certificate> cert = Certificate::Generate();
  if (!cert) return base::Fail(cert.error());
  auto st = std::make_unique<State>(std::move(*cert), local);
  st->now = now;
  st->options = options;
  base::Result<void> added = st->agent.AddBase(1, local, CandidateType::kHost, std::nullopt, now);
  if (!added) return base::Fail(added.error());
  st->agent.EndOfBases(now);
  while (auto e = st->agent.PollEvent()) {
    if (auto* c = std::get_if<IceLocalCandidateEvent>(&*e)) st->candidates.push_back(FormatCandidate(c->candidate));
  }
  if (st->candidates.empty()) return base::Fail(base::NewError("the offerer's agent reported no candidate"));
  State* raw = st.get();
  if (options.data_channel) {
    DataChannelTransport::Options o;
    o.dtls_client = false;
    auto made = DataChannelTransport::Create(o, [raw](std::span<const std::uint8_t> packet) {
      if (raw->dtls) (void)raw->dtls->Send(packet, raw->now);
    });
    if (!made) return base::Fail(made.error());
    st->channels = std::move(*made);
  }
  std::unique_ptr<OffererCore> core(new OffererCore(std::move(st)));
  core->st_->owner = core.get();
  return core;
}

OffererCore::OffererCore(std::unique_ptr<State> st) : st_(std::move(st)) {}
OffererCore::~OffererCore() = default;

std::string OffererCore::Offer() const {
  const std::string transport = fmt::format(
      "c=IN IP4 {}\r\na=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n"
      "a=fingerprint:{}\r\na=setup:actpass\r\n",
      st_->local.address().to_string(), st_->agent.LocalCredentials().ufrag, st_->agent.LocalCredentials().pwd,
      st_->cert.Fingerprint().ToString());
  std::string s =
      fmt::format("v=0\r\no=- 4611731400430051337 2 IN IP4 {}\r\ns=-\r\nt=0 0\r\n", st_->local.address().to_string());
  s += st_->channels ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 0\r\n";
  s += fmt::format("m=video {} UDP/TLS/RTP/SAVPF 102\r\n", st_->local.port());
  s += transport;
  s += "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n";
  s += "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  if (st_->options.transport_cc) s += fmt::format("a=extmap:3 {}\r\n", kExtTransportWideCC);
  for (const std::string& c : st_->candidates) s += fmt::format("a={}\r\n", c);
  s += "a=end-of-candidates\r\n";
  if (!st_->channels) return s;
  s += fmt::format("m=application {} UDP/DTLS/SCTP webrtc-datachannel\r\n", st_->local.port());
  s += transport;
  s += "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  return s;
}

base::Error OffererCore::SetAnswer(std::string_view sdp, base::MonoTime now) {
  base::Result<SessionDescription> d = ParseSDP(sdp);
  if (!d) return d.error();
  if (d->media.empty()) return base::NewError("the answer has no section");
  // The transport is the first accepted section's: an answerer without video
  // (one that streams JPEG on the data channel) rejects the video section with
  // port 0 and leaves its attributes out.
  const auto accepted = std::find_if(d->media.begin(), d->media.end(), [](const auto& s) { return s.port != 0; });
  const MediaDescription& m = accepted != d->media.end() ? *accepted : d->media.front();
  const auto pick = [&](auto member) { return (m.transport.*member) ? (m.transport.*member) : (d->transport.*member); };
  const std::optional<std::string> ufrag = pick(&TransportAttributes::ice_ufrag);
  const std::optional<std::string> pwd = pick(&TransportAttributes::ice_pwd);
  const std::vector<Fingerprint>& fps =
      m.transport.fingerprints.empty() ? d->transport.fingerprints : m.transport.fingerprints;
  if (!ufrag || !pwd || fps.empty()) return base::NewError("the answer lacks ICE credentials or a fingerprint");
  base::Result<CertificateFingerprint> fp = ParseFingerprint(fps.front().algorithm + " " + fps.front().value);
  if (!fp) return fp.error();
  DtlsConfig dc;
  dc.role = DtlsRole::kServer;
  dc.remote_fingerprint = *fp;
  dc.retransmit_timeout = st_->options.dtls_retransmit_timeout;
  dc.handshake_timeout = st_->options.dtls_handshake_timeout;
  base::Result<DtlsTransport> dtls = DtlsTransport::Create(st_->cert, std::move(dc));
  if (!dtls) return dtls.error();
  State& st = *st_;
  st.now = now;
  st.agent.SetRemoteCredentials(*ufrag, *pwd, now);
  for (const std::string& l : m.candidates) {
    if (base::Result<Candidate> c = ParseCandidate(l)) (void)st.agent.AddRemoteCandidate(*c, now);
  }
  st.dtls.emplace(std::move(*dtls));
  st.dtls->Start(now);
  for (const Bytes& e : st.early) st.dtls->HandleDatagram(e, now);
  st.early.clear();
  st.pump();
  return {};
}

void OffererCore::AddCandidate(std::string_view line, base::MonoTime now) {
  st_->now = now;
  if (line.empty()) {
    st_->agent.AddRemoteEndOfCandidates(now);
  } else if (base::Result<Candidate> c = ParseCandidate(line)) {
    (void)st_->agent.AddRemoteCandidate(*c, now);
  }
  st_->pump();
}

void OffererCore::SendText(std::string text, base::MonoTime now) {
  st_->now = now;
  st_->texts.push_back({Bytes(text.begin(), text.end()), true});
  st_->flushTexts();
  st_->pump();
}

void OffererCore::SendBinary(Bytes data, base::MonoTime now) {
  st_->now = now;
  st_->texts.push_back({std::move(data), false});
  st_->flushTexts();
  st_->pump();
}

void OffererCore::CloseDtls(base::MonoTime now) {
  if (!st_->dtls) return;
  st_->now = now;
  st_->dtls->Close(now);
  st_->pump();
}

void OffererCore::SendRtcp(std::vector<std::uint8_t> packet, base::MonoTime now) {
  State& st = *st_;
  if (!st.srtp || st.srtp->ProtectRtcp(packet)) return;
  st.now = now;
  (void)st.agent.Send(packet, now);
  st.pump();
}

void OffererCore::HandleDatagram(const Endpoint& from, ByteView data, base::MonoTime now) {
  st_->now = now;
  st_->agent.HandleDatagram(1, from, data, now);
  st_->pump();
}

void OffererCore::HandleTimeout(base::MonoTime now) {
  State& st = *st_;
  st.now = now;
  if (auto t = st.agent.NextTimeout(); t && *t <= now) st.agent.HandleTimeout(now);
  if (st.dtls) {
    if (auto t = st.dtls->NextTimeout(); t && *t <= now) st.dtls->HandleTimeout(now);
  }
  if (st.channels) {
    if (auto t = st.channels->NextTimeout(); t && *t <= now) st.channels->HandleTimeout(now);
  }
  st.pump();
}

std::optional<base::MonoTime> OffererCore::NextDeadline() const {
  std::optional<base::MonoTime> next;
  for (auto t : {st_->agent.NextTimeout(), st_->dtls ? st_->dtls->NextTimeout() : std::nullopt,
                 st_->channels ? st_->channels->NextTimeout() : std::nullopt}) {
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

std::optional<OffererCore::Datagram> OffererCore::PollTransmit() { return base::PopFront(st_->out); }

bool OffererCore::Connected() const { return st_->connected; }
bool OffererCore::ChannelOpen() const { return st_->open; }
const std::string& OffererCore::Failure() const { return st_->failure; }
std::optional<SrtpProfile> OffererCore::Profile() const { return st_->profile; }
std::uint64_t OffererCore::Changes() const { return st_->changes; }

void OffererCore::State::pump() {
  for (bool more = true; more;) {
    more = false;
    while (auto e = agent.PollEvent()) {
      more = true;
      if (auto* d = std::get_if<IceDataEvent>(&*e)) {
        onData(d->data);
      } else if (auto* s = std::get_if<IceStateEvent>(&*e)) {
        if (s->state == IceState::kFailed) fail("ICE failed");
      }
    }
    if (dtls) {
      while (auto e = dtls->PollEvent()) {
        more = true;
        if (auto* c = std::get_if<DtlsConnected>(&*e)) {
          if (base::Result<SrtpSession> s = SrtpSession::Create(c->keys, DtlsRole::kServer)) {
            srtp.emplace(std::move(*s));
            profile = c->keys.profile;
            connected = true;
            ++changes;
          } else {
            fail("SRTP: " + s.error().Text());
          }
          if (channels) {
            if (base::Error err = channels->Start(now)) fail("SCTP: " + err.Text());
          }
        } else if (auto* d = std::get_if<DtlsData>(&*e)) {
          if (channels) channels->HandleInput(d->data);
        } else if (auto* f = std::get_if<DtlsFailed>(&*e)) {
          fail("DTLS: " + f->error.Text());
        }
      }
    }
    while (auto e = channels ? channels->PollEvent() : std::nullopt) {
      more = true;
      if (std::holds_alternative<DataChannelTransportConnected>(*e) && !channel) {
        DataChannelParams p;
        p.label = "control";
        base::Result<std::uint16_t> id = channels->OpenChannelForTesting(p);
        if (!id) {
          fail("the data channel: " + id.error().Text());
          continue;
        }
        channel = *id;
        open = true;
        ++changes;
        flushTexts();
      } else if (auto* m = std::get_if<DataChannelMessage>(&*e)) {
        if (owner->on_message) owner->on_message(m->data, m->is_text);
      }
    }
    if (dtls) {
      while (auto o = dtls->PollTransmit()) {
        more = true;
        (void)agent.Send(*o, now);
      }
    }
    while (auto t = agent.PollTransmit()) {
      more = true;
      out.push_back({t->to, std::move(t->data)});
    }
  }
}

void OffererCore::State::onData(Bytes& data) {
  switch (ClassifyPacket(data)) {
    case PacketClass::kDtls:
      if (dtls) {
        dtls->HandleDatagram(data, now);
      } else if (early.size() < 16) {
        early.push_back(data);
      }
      return;
    case PacketClass::kRtp: return onRtp(data);
    case PacketClass::kRtcp:
      if (srtp && owner->on_rtcp) {
        if (base::Result<std::size_t> n = srtp->UnprotectRtcp(std::span<std::uint8_t>(data))) {
          owner->on_rtcp(ByteView(data.data(), *n));
        }
      }
      return;
    default: return;
  }
}

void OffererCore::State::onRtp(Bytes& data) {
  if (!srtp) return;
  const std::size_t wire = data.size();
  base::Result<std::size_t> n = srtp->UnprotectRtp(std::span<std::uint8_t>(data));
  if (!owner->on_rtp) return;
  if (!n) {
    owner->on_rtp(wire, std::nullopt);
  } else {
    owner->on_rtp(wire, ByteView(data.data(), *n));
  }
}

void OffererCore::State::flushTexts() {
  if (!channel) return;
  while (!texts.empty()) {
    const message& t = texts.front();
    if (base::Error err = channels->Send(*channel, t.data, t.is_text)) {
      fail("sending on the data channel: " + err.Text());
    }
    texts.pop_front();
  }
}

void OffererCore::State::fail(std::string why) {
  if (!failure.empty()) return;
  failure = std::move(why);
  ++changes;
}

// ---- on a socket and a thread ------------------------------------------------------

struct FakeOfferer::State {
  State() : socket(io), work(io.get_executor()) {}

  void loop();
  void receive();
  void flush();  // the core's datagrams to the socket, its changes to the waiters

  asio::io_context io;
  udp::socket socket;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<OffererCore> core;  // the offerer's thread only, once it runs
  std::string offer;                  // made before the thread starts
  std::array<std::uint8_t, 2048> buf{};
  udp::endpoint from;
  std::uint64_t seen = 0;  // the core's changes copied so far

  mutable std::mutex mu;
  std::condition_variable cv;
  bool connected = false, open = false, stop = false;
  std::string failure;
  std::optional<SrtpProfile> profile;

  // Written by the offerer's thread, read by any; a waiter counts itself in
  // rtp_waiters so that the thread notifies only when someone waits.
  std::atomic<std::uint64_t> rtp_packets{0}, rtp_bytes{0}, rtp_rejected{0};
  std::atomic<int> rtp_waiters{0};

  base::Thread thread;  // last: joined before the rest goes
};

base::Result<std::unique_ptr<FakeOfferer>> FakeOfferer::Create(FakeOffererOptions options) {
  auto st = std::make_unique<State>();
  boost::system::error_code ec;
  st->socket.open(udp::v4(), ec);
  if (!ec) st->socket.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return base::Fail(base::NewError(fmt::format("the offerer's socket: {}", ec.message())));
  // Room for a burst of media; where the system gives less, that is what there is.
  st->socket.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  base::Result<std::unique_ptr<OffererCore>> core =
      OffererCore::Create(options, st->socket.local_endpoint(), base::MonoNow());
  if (!core) return base::Fail(core.error());
  st->core = std::move(*core);
  st->offer = st->core->Offer();
  State* raw = st.get();
  st->core->on_message = std::move(options.on_message);
  st->core->on_rtp = [raw, each = std::move(options.on_rtp_packet)](std::size_t wire, std::optional<ByteView> plain) {
    if (!plain) {
      ++raw->rtp_rejected;
      return;
    }
    if (each) each(*plain);
    raw->rtp_bytes += wire;
    ++raw->rtp_packets;  // after the bytes: a waiter woken by the count sees them too
    if (raw->rtp_waiters > 0) {
      std::lock_guard lock(raw->mu);
      raw->cv.notify_all();
    }
  };
  st->thread = base::Thread("fake offerer", [raw] { raw->loop(); });
  return std::unique_ptr<FakeOfferer>(new FakeOfferer(std::move(st)));
}

FakeOfferer::FakeOfferer(std::unique_ptr<State> st) : st_(std::move(st)) {}

FakeOfferer::~FakeOfferer() {
  {
    std::lock_guard lock(st_->mu);
    st_->stop = true;
  }
  asio::post(st_->io, [] {});
  st_->thread.Join();
}

std::string FakeOfferer::Offer() const { return st_->offer; }

base::Error FakeOfferer::SetAnswer(std::string_view sdp) {
  // Checked here, so that the caller learns what is wrong with its answer.
  base::Result<SessionDescription> d = ParseSDP(sdp);
  if (!d) return d.error();
  if (d->media.empty()) return base::NewError("the answer has no section");
  State* st = st_.get();
  auto result = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> done = result->get_future();
  asio::post(st->io, [st, text = std::string(sdp), result] {
    result->set_value(st->core->SetAnswer(text, base::MonoNow()));
    st->flush();
  });
  return done.get();
}

void FakeOfferer::AddCandidate(std::string line) {
  State* st = st_.get();
  asio::post(st->io, [st, line = std::move(line)] {
    st->core->AddCandidate(line, base::MonoNow());
    st->flush();
  });
}

void FakeOfferer::SendText(std::string text) {
  State* st = st_.get();
  asio::post(st->io, [st, text = std::move(text)] {
    st->core->SendText(text, base::MonoNow());
    st->flush();
  });
}

void FakeOfferer::SendBinary(Bytes data) {
  State* st = st_.get();
  asio::post(st->io, [st, data = std::move(data)]() mutable {
    st->core->SendBinary(std::move(data), base::MonoNow());
    st->flush();
  });
}

void FakeOfferer::SendRtcp(std::vector<std::uint8_t> packet) {
  State* st = st_.get();
  asio::post(st->io, [st, packet = std::move(packet)]() mutable {
    st->core->SendRtcp(std::move(packet), base::MonoNow());
    st->flush();
  });
}

void FakeOfferer::CloseDtls() {
  State* st = st_.get();
  asio::post(st->io, [st] {
    st->core->CloseDtls(base::MonoNow());
    st->flush();
  });
}

bool FakeOfferer::WaitConnected(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->connected || !st_->failure.empty(); }) && st_->connected;
}

bool FakeOfferer::WaitChannelOpen(std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->open || !st_->failure.empty(); }) && st_->open;
}

std::string FakeOfferer::Failure() const {
  std::lock_guard lock(st_->mu);
  return st_->failure;
}

std::optional<SrtpProfile> FakeOfferer::Profile() const {
  std::lock_guard lock(st_->mu);
  return st_->profile;
}

FakeOfferer::RtpCounts FakeOfferer::ReceivedRtp() const {
  return {st_->rtp_packets.load(), st_->rtp_bytes.load(), st_->rtp_rejected.load()};
}

bool FakeOfferer::WaitRtpReceived(std::uint64_t packets, std::chrono::milliseconds limit) {
  std::unique_lock lock(st_->mu);
  ++st_->rtp_waiters;
  const bool got = st_->cv.wait_for(lock, limit, [&] { return st_->rtp_packets >= packets || !st_->failure.empty(); });
  --st_->rtp_waiters;
  return got && st_->rtp_packets >= packets;
}

void FakeOfferer::Post(std::function<void()> fn) { asio::post(st_->io, std::move(fn)); }

void FakeOfferer::State::flush() {
  while (auto d = core->PollTransmit()) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(d->data), d->to, 0, ec);
  }
  if (core->Changes() == seen) return;
  seen = core->Changes();
  {
    std::lock_guard lock(mu);
    connected = core->Connected();
    open = core->ChannelOpen();
    failure = core->Failure();
    profile = core->Profile();
  }
  cv.notify_all();
}

void FakeOfferer::State::loop() {
  receive();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stop) break;
    }
    base::MonoTime now = base::MonoNow();
    base::Duration wait = std::chrono::milliseconds(20);
    if (auto t = core->NextDeadline()) wait = std::min(wait, std::max(base::Duration(0), *t - now));
    if (wait > base::Duration(0)) {
      io.run_for(wait);
    } else {
      io.poll();
    }
    core->HandleTimeout(base::MonoNow());
    flush();
  }
  core.reset();
  boost::system::error_code ec;
  socket.close(ec);
}

void FakeOfferer::State::receive() {
  socket.async_receive_from(asio::buffer(buf), from, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    const base::MonoTime now = base::MonoNow();
    if (!ec) core->HandleDatagram(from, ByteView(buf.data(), n), now);
    // What else waits is read at once, without another trip through the reactor.
    for (int i = 0; i < 64 && socket.available(ec) > 0 && !ec; ++i) {
      const std::size_t m = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      core->HandleDatagram(from, ByteView(buf.data(), m), now);
      flush();
    }
    flush();
    receive();
  });
}

}  // namespace fernlight::webrtc::testing
