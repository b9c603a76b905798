#include "internal/webrtc/peer_connection.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/webrtc/data_channel.h"
#include "internal/webrtc/demux.h"
#include "internal/webrtc/dtls_certificate.h"
#include "internal/webrtc/dtls_transport.h"
#include "internal/webrtc/ice_agent.h"
#include "internal/webrtc/ice_interfaces.h"
#include "internal/webrtc/ice_server_url.h"
#include "internal/webrtc/rtp_packet.h"
#include "internal/webrtc/rtp_sender.h"
#include "internal/webrtc/sdp.h"
#include "internal/webrtc/sdp_answer.h"
#include "internal/webrtc/srtp_session.h"
#include "internal/webrtc/system_roots.h"
#include "internal/webrtc/turn_client.h"

namespace fernlight::webrtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

std::string_view PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

namespace {

base::MonoTime monoNow() { return std::chrono::time_point_cast<base::Duration>(std::chrono::steady_clock::now()); }

template <class T>
T randomValue() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Runs handlers one at a time on a thread of its own.
//
// Ownership. The connection holds the queue, the queue owns its thread, and the
// thread holds a shared reference to the queue but none to the connection: what
// a handler needs travels inside the handler. So a handler may end the
// connection, and even drop its last owner: the queue outlives the connection,
// and the thread ends after that handler, dropping the last reference to the
// queue on its way out. Any other thread that ends the queue joins the thread.
class eventQueue : public std::enable_shared_from_this<eventQueue> {
 public:
  explicit eventQueue(base::Logger log) : log_(std::move(log)) {}

  void start() {
    thread_ = base::Thread(
        "webrtc events", [self = shared_from_this()] { self->loop(); }, log_);
  }
  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }
  // Runs what is queued, then ends; returns once the thread has (every caller,
  // not only the first). From a handler of its own the queue is dropped instead,
  // since what waits there may belong to an owner that is going away, and the
  // thread ends after that handler returns.
  void finish() {
    const bool self = id_.load() == std::this_thread::get_id();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (self) dropped.swap(queue_);
      cv_.notify_one();
    }
    dropped.clear();  // outside the lock: a handler may hold the last reference to its owner
    if (self) return;
    std::lock_guard join(joinMu_);
    thread_.Join();
  }

 private:
  void loop() {
    id_ = std::this_thread::get_id();
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // A handler that throws is the owner's fault, not the connection's: it is
      // logged and the handlers after it still run.
      try {
        f();
      } catch (const std::exception& e) {
        log_.Error("a connection handler failed", {{"error", e.what()}});
      } catch (...) {
        log_.Error("a connection handler failed", {{"error", "unknown exception"}});
      }
    }
  }

  base::Logger log_;
  std::atomic<std::thread::id> id_{};  // the thread's, once it runs
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::mutex joinMu_;  // one joiner at a time
  base::Thread thread_;
};

}  // namespace

// ---- shared states of the handles --------------------------------------------

struct DataChannel::State {
  std::weak_ptr<PeerConnection::Impl> pc;
  std::uint16_t id = 0;
  std::string label;
  std::atomic<bool> open{false};
  std::mutex mu;  // the handlers
  std::function<void()> onOpen, onClose;
  MessageHandler onMessage;
};

struct LocalTrack::State {
  std::weak_ptr<PeerConnection::Impl> pc;
  TrackKind kind = TrackKind::kVideo;
  std::string id, stream;
  std::atomic<std::uint8_t> payloadType{0};
  std::atomic<std::uint32_t> ssrc{0};
  std::atomic<bool> negotiated{false};

  // Network thread only.
  std::optional<RtpSender> sender;
  int twccId = 0, midId = 0;
  std::string mid;

  // RTCP waiting for ReadRtcp.
  std::mutex rtcpMu;
  std::condition_variable rtcpCv;
  std::deque<std::vector<RtcpPacket>> rtcp;
  bool rtcpClosed = false;

  void pushRtcp(std::vector<RtcpPacket> packets) {
    std::lock_guard lock(rtcpMu);
    if (rtcpClosed) return;
    // A reader that stopped reading must not make the queue grow without end.
    if (rtcp.size() >= 256) rtcp.pop_front();
    rtcp.push_back(std::move(packets));
    rtcpCv.notify_one();
  }
  void closeRtcp() {
    std::lock_guard lock(rtcpMu);
    rtcpClosed = true;
    rtcpCv.notify_all();
  }
};

// ---- the connection ------------------------------------------------------------

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  explicit Impl(PeerConnectionConfig c) : config(std::move(c)), timer(io), reportTimer(io) {}

  // Runs f on the network thread and waits for its result; fallback once closing.
  template <class R, class F>
  R call(F&& f, R fallback) {
    if (std::this_thread::get_id() == netId) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    {
      std::lock_guard lock(mu);
      if (closing) return fallback;
      asio::post(io, [&task] { task(); });
    }
    return result.get();
  }
  // Queues f for the network thread; false once closing.
  bool post(std::function<void()> f) {
    std::lock_guard lock(mu);
    if (closing) return false;
    asio::post(io, std::move(f));
    return true;
  }
  void dispatch(std::function<void()> f) { events->post(std::move(f)); }

  void start();
  void close();
  void runNetwork();
  void endAfterFailure();

  // Network thread.
  base::Error setOffer(std::string_view sdp);
  base::Result<std::string> answer();
  base::Error addRemote(const IceCandidateInit& c);
  void startIce(base::MonoTime now);
  void openHost(const asio::ip::address& a, base::MonoTime now);
  void receiveHost(BaseId id);
  void startTurn(const IceServerURL& url, const IceServer& server, base::MonoTime now);
  void receiveTurn(std::size_t i);
  void writeTurn(std::size_t i);
  void turnDone(std::size_t i);
  void pump(base::MonoTime now);
  bool pumpAgent(base::MonoTime now);
  bool pumpTurn(base::MonoTime now);
  bool pumpDtls(base::MonoTime now);
  bool pumpChannels(base::MonoTime now);
  void onData(const IceDataEvent& d, base::MonoTime now);
  void onRtcp(std::span<std::uint8_t> packet);
  void updateState();
  void arm();
  void onTimer();
  void sendReports();
  void sendRtp(LocalTrack::State& t, std::uint16_t seq, std::uint32_t ts, bool marker,
               std::span<const std::uint8_t> payload, base::MonoTime now);
  void transmit(BaseId base, const udp::endpoint& to, std::span<const std::uint8_t> data, base::MonoTime now);
  void teardown();

  PeerConnectionConfig config;
  base::Logger log;
  std::optional<Certificate> cert;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The threads. The connection owns both: close() joins the network thread,
  // then ends the event queue (see eventQueue for a close from a handler). No
  // handler runs on the network thread and nothing there holds the connection,
  // so it is never closed or freed from there.
  base::Thread net;
  std::thread::id netId;
  std::shared_ptr<eventQueue> events;
  std::mutex joinMu;  // one joiner of the network thread at a time

  // Guards everything up to the network-thread section.
  mutable std::mutex mu;
  bool closing = false;
  std::function<void(std::optional<IceCandidateInit>)> onCandidate;
  std::function<void(DataChannel)> onChannel;
  std::function<void(PeerConnectionState)> onState;
  PeerConnectionState state = PeerConnectionState::kNew;
  std::optional<CandidatePairTypes> selected;
  bool offerVideo = false, offerAudio = false;  // a section we could send on
  bool videoSection = false, audioSection = false;

  // Network thread only.
  std::optional<SessionDescription> offer;
  std::optional<Answer> negotiated;
  std::vector<std::shared_ptr<LocalTrack::State>> tracks;
  std::vector<IceCandidateInit> earlyCandidates;
  std::optional<IceAgent> agent;
  std::string cname;
  struct hostSocket {
    explicit hostSocket(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    udp::endpoint from;
    std::array<std::uint8_t, 2048> buf{};
  };
  std::map<BaseId, std::unique_ptr<hostSocket>> hosts;
  struct turnEntry {
    explicit turnEntry(asio::io_context& io) : udpSock(io), tcpSock(io) {}
    IceServerURL url;
    std::unique_ptr<TurnClient> client;
    udp::endpoint server;
    udp::socket udpSock;
    tcp::socket tcpSock;
    std::unique_ptr<asio::ssl::context> tlsContext;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    bool streamUp = false;
    std::deque<std::vector<std::uint8_t>> out;  // for a stream still connecting or writing
    bool writing = false;
    std::array<std::uint8_t, 4096> buf{};
    udp::endpoint from;
    BaseId base = 0;    // the relayed base once allocated
    bool done = false;  // allocated or given up: counts towards the end of gathering
  };
  std::vector<std::unique_ptr<turnEntry>> turns;
  BaseId nextBase = 1;
  bool basesEnded = false;
  std::optional<DtlsTransport> dtls;
  std::optional<SrtpSession> srtp;
  std::unique_ptr<DataChannelTransport> channels;
  std::map<std::uint16_t, std::shared_ptr<DataChannel::State>> open;
  bool dtlsUp = false, failed = false, closed = false, peerClosed = false;
  IceState iceState = IceState::kNew;
  std::uint16_t transportSeq = randomValue<std::uint16_t>();
  asio::steady_timer timer;
  asio::steady_timer reportTimer;
  std::uint64_t timerGeneration = 0;
  bool pumping = false;
  bool tearingDown = false;
};

void PeerConnection::Impl::start() {
  work.emplace(io.get_executor());
  events = std::make_shared<eventQueue>(log);
  events->start();
  std::promise<std::thread::id> id;
  auto idFuture = id.get_future();
  net = base::Thread(
      "webrtc network",
      [this, &id] {
        id.set_value(std::this_thread::get_id());
        runNetwork();
      },
      log);
  netId = idFuture.get();
}

// A handler of the network thread that throws ends the connection in order: the
// error is logged, the connection closes as if Close() had been called, and what
// is queued still runs, so that no caller waits for ever on its answer.
void PeerConnection::Impl::runNetwork() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log.Error("the network thread failed; the connection closes", {{"error", e.what()}});
    } catch (...) {
      log.Error("the network thread failed; the connection closes", {{"error", "unknown exception"}});
    }
    endAfterFailure();
  }
}

void PeerConnection::Impl::endAfterFailure() {
  {
    std::lock_guard lock(mu);
    if (!closing) {
      closing = true;
      asio::post(io, [this] { teardown(); });
      return;
    }
  }
  if (!tearingDown) return;  // the teardown that close() posted is still to come
  // The teardown itself failed: what it had left to do that others wait for.
  for (auto& t : tracks) t->closeRtcp();
  closed = true;
  updateState();
  work.reset();
}

// Every caller waits for the end, not only the first: an owner that destroys the
// connection while a handler closes it must not free what that close still uses.
void PeerConnection::Impl::close() {
  {
    std::lock_guard lock(mu);
    if (!closing) {
      closing = true;
      asio::post(io, [this] { teardown(); });
    }
  }
  {
    std::lock_guard lock(joinMu);
    net.Join();
  }
  events->finish();
}

void PeerConnection::Impl::teardown() {
  tearingDown = true;
  const base::MonoTime now = monoNow();
  if (channels) {
    channels->Close();  // the abort goes out through DTLS
    pumpDtls(now);
  }
  if (dtls) {
    dtls->Close(now);
    pumpDtls(now);
  }
  if (agent) {
    agent->Close(now);
    while (auto t = agent->PollTransmit()) transmit(t->base, t->to, t->data, now);
  }
  for (auto& t : turns) {
    if (!t->client) continue;
    t->client->Close(now);
    while (auto out = t->client->PollTransmit()) {
      boost::system::error_code ec;
      if (t->url.transport == IceServerTransport::kUdp) t->udpSock.send_to(asio::buffer(*out), t->server, 0, ec);
    }
  }
  boost::system::error_code ec;
  for (auto& [id, h] : hosts) h->sock.close(ec);
  for (auto& t : turns) {
    t->udpSock.close(ec);
    t->tcpSock.close(ec);
  }
  timer.cancel();
  reportTimer.cancel();
  for (auto& t : tracks) t->closeRtcp();
  for (auto& [id, ch] : open) {
    if (ch->open.exchange(false)) {
      dispatch([ch] {
        std::function<void()> f;
        {
          std::lock_guard lock(ch->mu);
          f = ch->onClose;
        }
        if (f) f();
      });
    }
  }
  open.clear();
  closed = true;
  updateState();
  work.reset();
}

// ---- offer and answer --------------------------------------------------------------

base::Error PeerConnection::Impl::setOffer(std::string_view sdp) {
  if (offer) return base::NewError("an offer was applied already");
  base::Result<SessionDescription> parsed = ParseSDP(sdp);
  if (!parsed) return parsed.error();
  bool video = false, audio = false, anyVideo = false, anyAudio = false;
  for (const MediaDescription& m : parsed->media) {
    if (m.media == "video") anyVideo = true;
    if (m.media == "audio") anyAudio = true;
    if (m.port == 0) continue;
    const Direction d = m.direction.value_or(parsed->direction.value_or(Direction::kSendRecv));
    const bool receives = d == Direction::kRecvOnly || d == Direction::kSendRecv;
    if (m.media == "video" && receives) video = true;
    if (m.media == "audio" && receives) audio = true;
  }
  offer = std::move(*parsed);
  std::lock_guard lock(mu);
  offerVideo = video;
  offerAudio = audio;
  videoSection = anyVideo;
  audioSection = anyAudio;
  return {};
}

base::Result<std::string> PeerConnection::Impl::answer() {
  if (!offer) return base::Fail(base::NewError("no offer to answer"));
  if (negotiated) return base::Fail(base::NewError("the offer was answered already"));
  IceCredentials creds = NewIceCredentials();
  AnswerOptions o;
  o.ice_ufrag = creds.ufrag;
  o.ice_pwd = creds.pwd;
  o.fingerprint_algorithm = "sha-256";
  o.fingerprint = cert->Fingerprint().Hex();
  o.send_video = false;
  o.send_audio = false;
  for (auto& t : tracks) {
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
  RAND_bytes(c.data(), int(c.size()));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  cname.clear();
  for (unsigned char b : c) cname.push_back(kAlphabet[b & 63]);
  o.cname = cname;
  o.session_id = randomValue<std::uint64_t>() >> 2;
  base::Result<Answer> a = BuildAnswer(*offer, o);
  if (!a) return base::Fail(a.error());
  for (auto& t : tracks) {
    const NegotiatedMedia* m = t->kind == TrackKind::kVideo ? a->Video() : a->Audio();
    if (!m || !m->Sending() || m->payload_type < 0) continue;
    t->payloadType = std::uint8_t(m->payload_type);
    t->twccId = m->ExtensionId(kExtTransportWideCC);
    t->midId = m->ExtensionId(kExtSdesMid);
    t->mid = m->mid;
    RtpSenderConfig sc;
    sc.ssrc = t->ssrc;
    sc.payload_type = std::uint8_t(m->payload_type);
    sc.clock_rate = t->kind == TrackKind::kVideo ? kVideoClockRate : kOpusClockRate;
    sc.first_sequence = randomValue<std::uint16_t>();
    sc.first_timestamp = randomValue<std::uint32_t>();
    t->sender.emplace(sc);
    t->negotiated = true;
  }
  negotiated = std::move(*a);

  const base::MonoTime now = monoNow();
  IceConfig ic;
  ic.role = IceRole::kControlled;
  ic.local = creds;
  ic.keepalive_interval = config.ice_keepalive_interval;
  ic.disconnected_timeout = config.ice_disconnected_timeout;
  ic.failed_timeout = config.ice_failed_timeout;
  std::vector<std::pair<IceServerURL, const IceServer*>> turnServers;
  for (const IceServer& s : config.ice_servers) {
    for (const std::string& text : s.urls) {
      base::Result<IceServerURL> url = ParseIceServerURL(text);
      if (!url) {
        log.Warn("ICE server address not usable", {{"url", text}, {"error", url.error()}});
        continue;
      }
      if (url->IsTurn()) {
        turnServers.emplace_back(*url, &s);
        continue;
      }
      if (url->transport != IceServerTransport::kUdp) continue;  // STUN over TLS brings nothing for UDP candidates
      boost::system::error_code ec;
      udp::resolver resolver(io);
      auto found = resolver.resolve(url->host, std::to_string(url->port), ec);
      if (ec) {
        log.Warn("STUN server not found", {{"url", text}, {"error", ec.message()}});
        continue;
      }
      for (const auto& e : found) ic.stun_servers.push_back(e.endpoint());
    }
  }
  agent.emplace(ic);
  agent->SetRemoteCredentials(negotiated->remote_ice_ufrag, negotiated->remote_ice_pwd, now);
  for (const std::string& line : negotiated->remote_candidates) {
    if (base::Result<Candidate> c = ParseCandidate(line)) agent->AddRemoteCandidate(*c, now);
  }
  if (negotiated->remote_end_of_candidates) agent->AddRemoteEndOfCandidates(now);
  for (const IceCandidateInit& c : earlyCandidates) addRemote(c);
  earlyCandidates.clear();

  std::vector<asio::ip::address> addresses;
  if (config.host_addresses) {
    addresses = *config.host_addresses;
  } else if (auto listed = ListHostAddresses({config.loopback})) {
    for (const HostAddress& h : *listed) addresses.push_back(h.address);
  } else {
    log.Warn("the network interfaces could not be listed", {{"error", listed.error()}});
  }
  for (const auto& addr : addresses) openHost(addr, now);
  for (const auto& [url, server] : turnServers) startTurn(url, *server, now);
  if (turns.empty()) {
    basesEnded = true;
    agent->EndOfBases(now);
  }
  if (!channels && negotiated->Data()) {
    const NegotiatedMedia& d = *negotiated->Data();
    DataChannelTransport::Options dco;
    dco.sctp.local_port = d.sctp_port;
    dco.sctp.remote_port = d.remote_sctp_port;
    dco.sctp.remote_max_message_size = std::size_t(d.remote_max_message_size);
    if (d.max_message_size) dco.sctp.max_receive_message_size = std::size_t(d.max_message_size);
    dco.dtls_client = true;
    auto made = DataChannelTransport::Create(dco, [this](std::span<const std::uint8_t> packet) {
      if (dtls) dtls->Send(packet, monoNow());
    });
    if (!made) return base::Fail(base::Wrap("the data channel transport could not be made", made.error()));
    channels = std::move(*made);
  }
  reportTimer.expires_after(std::chrono::seconds(1));
  reportTimer.async_wait([this](boost::system::error_code ec) {
    if (!ec) sendReports();
  });
  pump(now);
  return negotiated->sdp;
}

base::Error PeerConnection::Impl::addRemote(const IceCandidateInit& c) {
  if (!agent) {
    earlyCandidates.push_back(c);
    return {};
  }
  const base::MonoTime now = monoNow();
  if (base::TrimSpace(c.candidate).empty()) {
    agent->AddRemoteEndOfCandidates(now);
    pump(now);
    return {};
  }
  base::Result<Candidate> parsed = ParseCandidate(c.candidate);
  if (!parsed) return parsed.error();
  base::Result<void> added = agent->AddRemoteCandidate(*parsed, now);
  pump(now);
  if (!added) return added.error();
  return {};
}

// ---- sockets -------------------------------------------------------------------

void PeerConnection::Impl::openHost(const asio::ip::address& a, base::MonoTime now) {
  auto h = std::make_unique<hostSocket>(io);
  boost::system::error_code ec;
  const udp::endpoint bindTo(a, 0);
  h->sock.open(bindTo.protocol(), ec);
  if (!ec) h->sock.bind(bindTo, ec);
  if (ec) {
    log.Debug("no socket on this address", {{"address", a.to_string()}, {"error", ec.message()}});
    return;
  }
  const udp::endpoint local = h->sock.local_endpoint(ec);
  if (ec) return;
  const BaseId id = nextBase++;
  if (!agent->AddBase(id, local, CandidateType::kHost, std::nullopt, now)) return;
  hosts.emplace(id, std::move(h));
  receiveHost(id);
}

void PeerConnection::Impl::receiveHost(BaseId id) {
  auto it = hosts.find(id);
  if (it == hosts.end()) return;
  hostSocket* h = it->second.get();
  h->sock.async_receive_from(asio::buffer(h->buf), h->from, [this, id, h](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || closed) return;
    if (!ec && agent) {
      const base::MonoTime now = monoNow();
      agent->HandleDatagram(id, h->from, std::span<const std::uint8_t>(h->buf.data(), n), now);
      pump(now);
    }
    receiveHost(id);
  });
}

void PeerConnection::Impl::transmit(BaseId base, const udp::endpoint& to, std::span<const std::uint8_t> data,
                                    base::MonoTime now) {
  if (auto it = hosts.find(base); it != hosts.end()) {
    boost::system::error_code ec;
    it->second->sock.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    return;
  }
  for (auto& t : turns) {
    if (t->base == base && t->client) {
      t->client->SendTo(to, data, now);
      return;
    }
  }
}

void PeerConnection::Impl::startTurn(const IceServerURL& url, const IceServer& server, base::MonoTime now) {
  auto t = std::make_unique<turnEntry>(io);
  t->url = url;
  TurnClientOptions o;
  o.transport = url.transport;
  o.username = server.username;
  o.password = server.credential;
  t->client = std::make_unique<TurnClient>(o);
  const std::size_t i = turns.size();
  boost::system::error_code ec;
  if (url.transport == IceServerTransport::kUdp) {
    udp::resolver resolver(io);
    auto found = resolver.resolve(url.host, std::to_string(url.port), ec);
    if (!ec && !found.empty()) {
      t->server = found.begin()->endpoint();
      t->udpSock.open(t->server.protocol(), ec);
      if (!ec) t->udpSock.bind(udp::endpoint(t->server.protocol(), 0), ec);
    } else if (!ec) {
      ec = asio::error::host_not_found;
    }
    turns.push_back(std::move(t));
    if (ec) {
      log.Warn("TURN server not reachable", {{"url", FormatIceServerURL(url)}, {"error", ec.message()}});
      turnDone(i);
      return;
    }
    turns[i]->client->Start(now);
    receiveTurn(i);
    return;
  }
  tcp::resolver resolver(io);
  auto found = resolver.resolve(url.host, std::to_string(url.port), ec);
  turns.push_back(std::move(t));
  if (ec) {
    log.Warn("TURN server not found", {{"url", FormatIceServerURL(url)}, {"error", ec.message()}});
    turnDone(i);
    return;
  }
  turnEntry* e = turns[i].get();
  if (url.transport == IceServerTransport::kTls) {
    e->tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    e->tlsContext->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    e->tlsContext->set_verify_mode(asio::ssl::verify_peer);
    LoadSystemRoots(e->tlsContext->native_handle());
    e->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(e->tcpSock, *e->tlsContext);
    SSL_set_tlsext_host_name(e->tls->native_handle(), url.host.c_str());
    e->tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
  }
  asio::async_connect(e->tcpSock, found, [this, i, e](boost::system::error_code ec, const tcp::endpoint&) {
    if (closed || ec == asio::error::operation_aborted) return;
    auto up = [this, i, e] {
      e->streamUp = true;
      e->client->Start(monoNow());
      receiveTurn(i);
      pump(monoNow());
    };
    if (ec) {
      log.Warn("TURN server not reachable", {{"url", FormatIceServerURL(e->url)}, {"error", ec.message()}});
      turnDone(i);
      pump(monoNow());
      return;
    }
    if (!e->tls) return up();
    e->tls->async_handshake(asio::ssl::stream_base::client, [this, i, e, up](boost::system::error_code ec) {
      if (closed || ec == asio::error::operation_aborted) return;
      if (ec) {
        log.Warn("TURN server's TLS refused", {{"url", FormatIceServerURL(e->url)}, {"error", ec.message()}});
        turnDone(i);
        pump(monoNow());
        return;
      }
      up();
    });
  });
}

void PeerConnection::Impl::receiveTurn(std::size_t i) {
  turnEntry* e = turns[i].get();
  auto got = [this, i, e](boost::system::error_code ec, std::size_t n) {
    if (closed || ec == asio::error::operation_aborted) return;
    const base::MonoTime now = monoNow();
    if (ec) {
      if (e->url.transport != IceServerTransport::kUdp) {
        log.Info("TURN connection ended", {{"url", FormatIceServerURL(e->url)}, {"error", ec.message()}});
        e->client.reset();
        turnDone(i);
        pump(now);
        return;
      }
    } else if (e->client && (e->url.transport != IceServerTransport::kUdp || e->from == e->server)) {
      e->client->HandleInput(std::span<const std::uint8_t>(e->buf.data(), n), now);
      pump(now);
    }
    if (e->client) receiveTurn(i);
  };
  if (e->url.transport == IceServerTransport::kUdp) {
    e->udpSock.async_receive_from(asio::buffer(e->buf), e->from, got);
  } else if (e->tls) {
    e->tls->async_read_some(asio::buffer(e->buf), got);
  } else {
    e->tcpSock.async_read_some(asio::buffer(e->buf), got);
  }
}

void PeerConnection::Impl::writeTurn(std::size_t i) {
  turnEntry* e = turns[i].get();
  if (e->writing || !e->streamUp || e->out.empty()) return;
  e->writing = true;
  auto done = [this, i, e](boost::system::error_code ec, std::size_t) {
    if (closed || ec == asio::error::operation_aborted) return;
    e->writing = false;
    e->out.pop_front();
    if (ec) return;  // the read side notices the end
    writeTurn(i);
  };
  if (e->tls) {
    asio::async_write(*e->tls, asio::buffer(e->out.front()), done);
  } else {
    asio::async_write(e->tcpSock, asio::buffer(e->out.front()), done);
  }
}

void PeerConnection::Impl::turnDone(std::size_t i) {
  turns[i]->done = true;
  if (basesEnded || !agent) return;
  for (auto& t : turns) {
    if (!t->done) return;
  }
  basesEnded = true;
  agent->EndOfBases(monoNow());
}

// ---- the pump ------------------------------------------------------------------

void PeerConnection::Impl::pump(base::MonoTime now) {
  if (pumping || closed) return;  // a core's output that feeds another core comes back here
  pumping = true;
  for (int round = 0; round < 64; ++round) {
    bool busy = false;
    busy |= pumpAgent(now);
    busy |= pumpTurn(now);
    busy |= pumpDtls(now);
    busy |= pumpChannels(now);
    if (!busy) break;
  }
  pumping = false;
  arm();
}

bool PeerConnection::Impl::pumpAgent(base::MonoTime now) {
  if (!agent) return false;
  bool busy = false;
  while (auto t = agent->PollTransmit()) {
    busy = true;
    transmit(t->base, t->to, t->data, now);
  }
  while (auto ev = agent->PollEvent()) {
    busy = true;
    if (auto* c = std::get_if<IceLocalCandidateEvent>(&*ev)) {
      IceCandidateInit init{FormatCandidate(c->candidate), negotiated->transport_mid,
                            negotiated->transport_mline_index};
      std::function<void(std::optional<IceCandidateInit>)> f;
      {
        std::lock_guard lock(mu);
        f = onCandidate;
      }
      if (f) dispatch([f, init] { f(init); });
    } else if (std::holds_alternative<IceGatheringDoneEvent>(*ev)) {
      std::function<void(std::optional<IceCandidateInit>)> f;
      {
        std::lock_guard lock(mu);
        f = onCandidate;
      }
      if (f) dispatch([f] { f(std::nullopt); });
    } else if (auto* s = std::get_if<IceStateEvent>(&*ev)) {
      iceState = s->state;
      updateState();
    } else if (auto* p = std::get_if<IceSelectedPairEvent>(&*ev)) {
      {
        std::lock_guard lock(mu);
        selected = CandidatePairTypes{p->pair.local.type, p->pair.remote.type};
      }
      for (auto& t : turns) {
        // Later datagrams to this peer go over a channel: four bytes instead of 36.
        if (t->base == p->pair.base && t->client) t->client->BindChannel(p->pair.remote.Endpoint(), now);
      }
      if (!dtls) {
        DtlsConfig dc;
        dc.role = DtlsRole::kClient;
        for (const Fingerprint& f : negotiated->remote_fingerprints) {
          base::Result<CertificateFingerprint> parsed = ParseFingerprint(f.algorithm + " " + f.value);
          if (parsed) {
            dc.remote_fingerprint = *parsed;
            if (f.algorithm == "sha-256") break;
          }
        }
        base::Result<DtlsTransport> made = DtlsTransport::Create(*cert, dc);
        if (!made) {
          log.Warn("DTLS could not start", {{"error", made.error()}});
          failed = true;
          updateState();
        } else {
          dtls.emplace(std::move(*made));
          dtls->Start(now);
        }
      }
    } else if (auto* d = std::get_if<IceDataEvent>(&*ev)) {
      onData(*d, now);
    }
  }
  return busy;
}

bool PeerConnection::Impl::pumpTurn(base::MonoTime now) {
  bool busy = false;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turnEntry* e = turns[i].get();
    if (!e->client) continue;
    while (auto out = e->client->PollTransmit()) {
      busy = true;
      if (e->url.transport == IceServerTransport::kUdp) {
        boost::system::error_code ec;
        e->udpSock.send_to(asio::buffer(*out), e->server, 0, ec);
      } else {
        e->out.push_back(std::move(*out));
        writeTurn(i);
      }
    }
    while (auto ev = e->client->PollEvent()) {
      busy = true;
      if (auto* a = std::get_if<TurnAllocated>(&*ev)) {
        e->base = nextBase++;
        if (agent) agent->AddBase(e->base, a->relayed, CandidateType::kRelay, a->mapped, now);
        turnDone(i);
      } else if (auto* d = std::get_if<TurnDataFromPeer>(&*ev)) {
        if (agent && e->base) agent->HandleDatagram(e->base, d->peer, d->data, now);
      } else if (auto* f = std::get_if<TurnFailed>(&*ev)) {
        log.Warn("TURN allocation failed", {{"url", FormatIceServerURL(e->url)}, {"error", f->reason}});
        turnDone(i);
      }
    }
  }
  return busy;
}

bool PeerConnection::Impl::pumpDtls(base::MonoTime now) {
  if (!dtls) return false;
  bool busy = false;
  while (auto out = dtls->PollTransmit()) {
    busy = true;
    if (agent) agent->Send(*out, now);
  }
  while (auto ev = dtls->PollEvent()) {
    busy = true;
    if (auto* c = std::get_if<DtlsConnected>(&*ev)) {
      base::Result<SrtpSession> s = SrtpSession::Create(c->keys, DtlsRole::kClient);
      if (!s) {
        log.Warn("SRTP could not start", {{"error", s.error()}});
        failed = true;
      } else {
        srtp.emplace(std::move(*s));
        dtlsUp = true;
        if (channels) {
          if (base::Error err = channels->Start(now)) log.Warn("SCTP could not start", {{"error", err}});
        }
      }
      updateState();
    } else if (auto* f = std::get_if<DtlsFailed>(&*ev)) {
      log.Info("DTLS failed", {{"error", f->error}});
      failed = true;
      updateState();
    } else if (std::holds_alternative<DtlsClosed>(*ev)) {
      // The viewer closed the transport: the connection is closed from its side.
      peerClosed = true;
      updateState();
    } else if (auto* d = std::get_if<DtlsData>(&*ev)) {
      if (channels) channels->HandleInput(d->data);
    }
  }
  // SCTP's packets go to DTLS through the sink, whose records come out here.
  while (auto out = dtls->PollTransmit()) {
    busy = true;
    if (agent) agent->Send(*out, now);
  }
  return busy;
}

bool PeerConnection::Impl::pumpChannels(base::MonoTime) {
  if (!channels) return false;
  bool busy = false;
  while (auto ev = channels->PollEvent()) {
    busy = true;
    if (auto* o = std::get_if<DataChannelOpened>(&*ev)) {
      auto st = std::make_shared<DataChannel::State>();
      st->pc = weak_from_this();
      st->id = o->channel.id;
      st->label = o->channel.params.label;
      st->open = true;
      open[st->id] = st;
      std::function<void(DataChannel)> f;
      {
        std::lock_guard lock(mu);
        f = onChannel;
      }
      dispatch([f, st] {
        if (f) f(DataChannel(st));
        std::function<void()> opened;
        {
          std::lock_guard lock(st->mu);
          opened = st->onOpen;
        }
        if (opened && st->open) opened();
      });
    } else if (auto* m = std::get_if<DataChannelMessage>(&*ev)) {
      auto it = open.find(m->id);
      if (it == open.end()) continue;
      auto st = it->second;
      dispatch([st, data = std::move(m->data), text = m->is_text] {
        DataChannel::MessageHandler f;
        {
          std::lock_guard lock(st->mu);
          f = st->onMessage;
        }
        if (f) f(data, text);
      });
    } else if (auto* c = std::get_if<DataChannelClosed>(&*ev)) {
      auto it = open.find(c->id);
      if (it == open.end()) continue;
      auto st = it->second;
      open.erase(it);
      st->open = false;
      dispatch([st] {
        std::function<void()> f;
        {
          std::lock_guard lock(st->mu);
          f = st->onClose;
        }
        if (f) f();
      });
    } else if (std::holds_alternative<DataChannelTransportClosed>(*ev)) {
      for (auto& [id, st] : open) {
        st->open = false;
        dispatch([st] {
          std::function<void()> f;
          {
            std::lock_guard lock(st->mu);
            f = st->onClose;
          }
          if (f) f();
        });
      }
      open.clear();
    }
  }
  return busy;
}

void PeerConnection::Impl::onData(const IceDataEvent& d, base::MonoTime now) {
  std::vector<std::uint8_t> packet = d.data;
  switch (ClassifyPacket(packet)) {
    case PacketClass::kDtls:
      if (dtls) dtls->HandleDatagram(packet, now);
      break;
    case PacketClass::kRtcp: onRtcp(packet); break;
    default: break;  // the viewer sends no media; anything else is not ours
  }
}

void PeerConnection::Impl::onRtcp(std::span<std::uint8_t> packet) {
  if (!srtp) return;
  base::Result<std::size_t> n = srtp->UnprotectRtcp(packet);
  if (!n) return;
  std::vector<RtcpPacket> parsed;
  for (auto& p : ParseRtcp(packet.first(*n))) {
    if (p) parsed.push_back(std::move(*p));
  }
  if (parsed.empty()) return;
  for (auto& t : tracks) {
    if (t->negotiated) t->pushRtcp(parsed);
  }
}

void PeerConnection::Impl::updateState() {
  PeerConnectionState s;
  if (closed || peerClosed) {
    s = PeerConnectionState::kClosed;
  } else if (failed || iceState == IceState::kFailed) {
    s = PeerConnectionState::kFailed;
  } else if (iceState == IceState::kDisconnected) {
    s = PeerConnectionState::kDisconnected;
  } else if ((iceState == IceState::kConnected || iceState == IceState::kCompleted) && dtlsUp) {
    s = PeerConnectionState::kConnected;
  } else if (iceState == IceState::kNew && !dtls) {
    s = PeerConnectionState::kNew;
  } else {
    s = PeerConnectionState::kConnecting;
  }
  std::function<void(PeerConnectionState)> f;
  {
    std::lock_guard lock(mu);
    // Failed and closed are for good; only closing follows a failure.
    if (s == state || state == PeerConnectionState::kClosed ||
        (state == PeerConnectionState::kFailed && s != PeerConnectionState::kClosed)) {
      return;
    }
    state = s;
    f = onState;
  }
  if (f) dispatch([f, s] { f(s); });
}

void PeerConnection::Impl::arm() {
  if (closed) return;
  std::optional<base::MonoTime> next;
  auto take = [&](std::optional<base::MonoTime> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (agent) take(agent->NextTimeout());
  if (dtls) take(dtls->NextTimeout());
  if (channels) take(channels->NextTimeout());
  for (auto& t : turns) {
    if (t->client) take(t->client->NextTimeout());
  }
  const std::uint64_t generation = ++timerGeneration;
  if (!next) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(next->time_since_epoch())));
  timer.async_wait([this, generation](boost::system::error_code ec) {
    if (ec || closed || generation != timerGeneration) return;
    onTimer();
  });
}

void PeerConnection::Impl::onTimer() {
  const base::MonoTime now = monoNow();
  if (agent && agent->NextTimeout() && *agent->NextTimeout() <= now) agent->HandleTimeout(now);
  if (dtls && dtls->NextTimeout() && *dtls->NextTimeout() <= now) dtls->HandleTimeout(now);
  if (channels && channels->NextTimeout() && *channels->NextTimeout() <= now) channels->HandleTimeout(now);
  for (auto& t : turns) {
    if (t->client && t->client->NextTimeout() && *t->client->NextTimeout() <= now) t->client->HandleTimeout(now);
  }
  pump(now);
}

void PeerConnection::Impl::sendReports() {
  if (closed) return;
  const base::MonoTime now = monoNow();
  if (srtp && agent) {
    const base::SysTime wall = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
    for (auto& t : tracks) {
      if (!t->sender) continue;
      std::optional<SenderReport> r = t->sender->Report(wall, now);
      if (!r) continue;
      base::Result<std::vector<std::uint8_t>> packet = BuildSenderReport(*r, cname);
      if (!packet) continue;
      if (srtp->ProtectRtcp(*packet)) continue;
      agent->Send(*packet, now);
    }
    pump(now);
  }
  reportTimer.expires_after(std::chrono::seconds(1));
  reportTimer.async_wait([this](boost::system::error_code ec) {
    if (!ec) sendReports();
  });
}

void PeerConnection::Impl::sendRtp(LocalTrack::State& t, std::uint16_t seq, std::uint32_t ts, bool marker,
                                   std::span<const std::uint8_t> payload, base::MonoTime now) {
  if (!srtp || !agent || !t.sender || closed) return;  // not connected yet: the packet is dropped
  RtpHeader h;
  h.marker = marker;
  h.payload_type = t.payloadType;
  h.sequence_number = seq;
  h.timestamp = ts;
  h.ssrc = t.ssrc;
  if (t.twccId > 0) (void)h.extensions.SetTransportSequence(std::uint8_t(t.twccId), transportSeq++);
  if (t.midId > 0 && !t.mid.empty()) (void)h.extensions.SetMid(std::uint8_t(t.midId), t.mid);
  std::vector<std::uint8_t> buf(h.Size() + payload.size() + kSrtpMaxTrailer);
  base::Result<std::size_t> n = WriteRtp(h, payload, buf);
  if (!n) return;
  base::Result<std::size_t> protectedSize = srtp->ProtectRtp(buf, *n);
  if (!protectedSize) return;
  buf.resize(*protectedSize);
  t.sender->OnSent(ts, payload.size(), now);
  agent->Send(buf, now);
  pump(now);
}

// ---- handles ---------------------------------------------------------------------

std::string DataChannel::Label() const { return st_->label; }
std::uint16_t DataChannel::Id() const { return st_->id; }
bool DataChannel::IsOpen() const { return st_->open; }

base::Error DataChannel::Send(std::span<const std::uint8_t> data, bool is_text) {
  auto pc = st_->pc.lock();
  if (!pc || !st_->open) return base::NewError("the data channel is not open");
  return pc->call<base::Error>(
      [&]() -> base::Error {
        if (!pc->channels || !st_->open) return base::NewError("the data channel is not open");
        base::Error err = pc->channels->Send(st_->id, data, is_text);
        pc->pump(monoNow());
        return err;
      },
      errPeerConnectionClosed);
}

std::size_t DataChannel::BufferedAmount() const {
  auto pc = st_->pc.lock();
  if (!pc) return 0;
  return pc->call<std::size_t>(
      [&]() -> std::size_t { return pc->channels ? pc->channels->BufferedAmount(st_->id) : 0; }, 0);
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
        impl->sendRtp(*st, sequence, timestamp, marker, copy, monoNow());
      })) {
    return errPeerConnectionClosed;
  }
  return {};
}

base::Error LocalTrack::WriteSample(std::span<const std::uint8_t> sample, base::Duration duration) {
  if (!st_->negotiated) return base::NewError("the track is not part of the answer");
  auto pc = st_->pc.lock();
  if (!pc) return errPeerConnectionClosed;
  std::vector<std::uint8_t> copy(sample.begin(), sample.end());
  auto st = st_;
  PeerConnection::Impl* impl = pc.get();
  if (!pc->post([impl, st, duration, copy = std::move(copy)] {
        if (!st->sender) return;
        const std::uint32_t ts = st->sender->NextSampleTimestamp(duration);
        const std::uint16_t seq = st->sender->NextHeader(ts, false).sequence_number;
        impl->sendRtp(*st, seq, ts, false, copy, monoNow());
      })) {
    return errPeerConnectionClosed;
  }
  return {};
}

base::Result<std::vector<RtcpPacket>> LocalTrack::ReadRtcp() {
  std::unique_lock lock(st_->rtcpMu);
  st_->rtcpCv.wait(lock, [&] { return st_->rtcpClosed || !st_->rtcp.empty(); });
  if (st_->rtcp.empty()) return base::Fail(errPeerConnectionClosed);
  std::vector<RtcpPacket> out = std::move(st_->rtcp.front());
  st_->rtcp.pop_front();
  return out;
}

// ---- the connection's own calls ----------------------------------------------------

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config) {
  base::Result<Certificate> cert = Certificate::Generate();
  if (!cert) return base::Fail(base::Wrap("no certificate for DTLS", cert.error()));
  if (base::Error err = InitSrtp()) return base::Fail(err);
  auto impl = std::make_shared<Impl>(std::move(config));
  impl->log = impl->config.log;
  impl->cert = *cert;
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
        if (!impl->offer) return base::Fail(base::NewError("no offer to add a track to"));
        if (impl->negotiated) return base::Fail(base::NewError("the offer was answered already"));
        if (!OfferHasRoomFor(kind)) {
          return base::Fail(base::NewError(kind == TrackKind::kVideo ? "the offer receives no video"
                                                                     : "the offer receives no sound"));
        }
        for (auto& t : impl->tracks) {
          if (t->kind == kind) return base::Fail(base::NewError("a track of this kind was added already"));
        }
        auto st = std::make_shared<LocalTrack::State>();
        st->pc = impl->weak_from_this();
        st->kind = kind;
        st->id = std::move(id);
        st->stream = std::move(stream);
        std::uint32_t ssrc = 0;
        while (ssrc == 0) ssrc = randomValue<std::uint32_t>();
        st->ssrc = ssrc;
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

void PeerConnection::Close() { impl_->close(); }

}  // namespace fernlight::webrtc
