#include "internal/webrtc/peer/peer_connection.h"

#include <fmt/format.h>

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

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/webrtc/dtls/demux.h"
#include "internal/webrtc/dtls/dtls_certificate.h"
#include "internal/webrtc/dtls/dtls_transport.h"
#include "internal/webrtc/dtls/srtp_session.h"
#include "internal/webrtc/ice/datagram_sender.h"
#include "internal/webrtc/ice/ice_agent.h"
#include "internal/webrtc/ice/ice_interfaces.h"
#include "internal/webrtc/ice/ice_server_url.h"
#include "internal/webrtc/ice/turn_client.h"
#include "internal/webrtc/peer/system_roots.h"
#include "internal/webrtc/rtp/rtp_packet.h"
#include "internal/webrtc/rtp/rtp_sender.h"
#include "internal/webrtc/sctp/data_channel.h"
#include "internal/webrtc/sdp/sdp.h"
#include "internal/webrtc/sdp/sdp_answer.h"

namespace fernlight::webrtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

base::MonoTime monoNow() { return std::chrono::time_point_cast<base::Duration>(std::chrono::steady_clock::now()); }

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

// A handler run every period on the event queue. The clock's timer only posts
// it there, so no tick runs on the clock's thread and no thread waits for the
// period. Holds the queue weakly: a tick that fires after the connection ended
// finds nothing to post to.
class ticker : public std::enable_shared_from_this<ticker> {
 public:
  ticker(std::shared_ptr<base::Clock> clock, base::Duration period, std::function<void()> f,
         std::weak_ptr<eventQueue> events)
      : clock_(std::move(clock)), period_(period), f_(std::move(f)), events_(std::move(events)) {}

  void arm() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    id_ = clock_->Schedule(period_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fire();
    });
  }
  void stop() {
    base::TimerID id;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      id = std::exchange(id_, 0);
    }
    if (id) clock_->Cancel(id);
  }

 private:
  void fire() {
    if (auto q = events_.lock()) q->post([self = shared_from_this()] { self->run(); });
  }
  // On the event thread. The handler may close the connection, which stops
  // the ticks; one that throws stops them too (the queue logs what it threw).
  void run() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    try {
      f_();
    } catch (...) {
      stop();
      throw;
    }
    arm();
  }

  const std::shared_ptr<base::Clock> clock_;
  const base::Duration period_;
  const std::function<void()> f_;
  const std::weak_ptr<eventQueue> events_;
  std::mutex mu_;
  bool stopped_ = false;
  base::TimerID id_ = 0;
};

}  // namespace

base::Error StartStack() { return InitSrtp(); }

// ---- shared states of the handles --------------------------------------------

struct DataChannel::State {
  std::weak_ptr<PeerConnection::Impl> pc;
  std::uint16_t id = 0;
  std::string label;
  std::atomic<bool> open{false};
  std::size_t maxMessage = 0;                // the peer's limit; 0: none
  std::atomic<std::size_t> queued{0};        // sent, still on the way to the network thread
  std::atomic<std::size_t> sctpBuffered{0};  // what SCTP held when the network thread last looked
  std::mutex mu;                             // the handlers
  std::function<void()> onOpen, onClose;
  MessageHandler onMessage;

  // Buffers of messages SCTP has sent, for Send's next copies: a message is
  // copied once, into one of these, and SCTP queues that buffer itself. Enough
  // for what a flood spends between two sends; a picture's larger buffer is
  // let go rather than kept for ever.
  static constexpr std::size_t kSpareBytes = 2 << 20;
  static constexpr std::size_t kSpareMessageBytes = 256 * 1024;
  // When each batch that has not reached the socket yet was written, oldest first.
  std::mutex waitMu;  // held for no call out
  std::deque<base::MonoTime> waiting;

  std::mutex spareMu;  // the spares; held for no call out
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t spareBytes = 0;  // their capacity

  std::vector<std::uint8_t> takeSpare() {
    std::lock_guard lock(spareMu);
    if (spare.empty()) return {};
    std::vector<std::uint8_t> b = std::move(spare.back());
    spare.pop_back();
    spareBytes -= b.capacity();
    return b;
  }
  // On the network thread: the core's spent buffers, as many as are kept.
  void refill(ConnectionCore& core) {
    std::lock_guard lock(spareMu);
    for (;;) {
      std::vector<std::uint8_t> b = core.SpareDataBuffer();
      if (b.capacity() == 0) return;
      if (b.capacity() > kSpareMessageBytes || spareBytes + b.capacity() > kSpareBytes) continue;
      spareBytes += b.capacity();
      spare.push_back(std::move(b));
    }
  }
};

struct LocalTrack::State {
  std::weak_ptr<PeerConnection::Impl> pc;
  TrackKind kind = TrackKind::kVideo;
  std::string id, stream;
  std::atomic<std::uint8_t> payloadType{0};
  std::atomic<std::uint32_t> ssrc{0};
  std::atomic<bool> negotiated{false};

  std::size_t index = 0;  // in the core

  // Batches the network thread has sent, for the writer's next access units:
  // enough to cover those in flight when the writer runs ahead of the network
  // thread, within a bound on their bytes; a key frame's far larger buffer is let
  // go rather than kept for ever.
  static constexpr std::size_t kSpareBatches = 64;
  static constexpr std::size_t kSpareBatchBytes = 1 << 20;
  static constexpr std::size_t kSpareBytes = 4 << 20;
  // When each batch that has not reached the socket yet was written, oldest first.
  std::mutex waitMu;  // held for no call out
  std::deque<base::MonoTime> waiting;

  std::mutex spareMu;  // the spares; held for no call out
  std::vector<RtpBatch> spare;
  std::size_t spareBytes = 0;

  void recycle(RtpBatch& batch) {
    if (batch.Capacity() > kSpareBatchBytes) return;
    batch.Clear();
    std::lock_guard lock(spareMu);
    if (spare.size() >= kSpareBatches || spareBytes + batch.Capacity() > kSpareBytes) return;
    spareBytes += batch.Capacity();
    spare.push_back(std::move(batch));
  }
};

// ---- the connection ------------------------------------------------------------

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  explicit Impl(PeerConnectionConfig c) : config(std::move(c)), timer(io) {}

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
  void openHost(const asio::ip::address& a, base::MonoTime now);
  void receiveHost(BaseId id);
  void startTurn(const IceServerURL& url, const IceServer& server, base::MonoTime now);
  void receiveTurn(std::size_t i);
  void writeTurn(std::size_t i);
  void connectTurn(std::size_t i, const tcp::resolver::results_type& found);
  void turnDone(std::size_t i);
  void resolveStun(const IceServerURL& url, const std::string& text);
  // Resolves the server's name in the background; f runs on the network thread,
  // unless the connection closed first.
  template <class Protocol, class F>
  void resolve(const IceServerURL& url, F f) {
    auto r = std::make_shared<typename Protocol::resolver>(io);
    cancelResolves.push_back([r] { r->cancel(); });
    r->async_resolve(url.host, std::to_string(url.port),
                     [this, r, f = std::move(f)](boost::system::error_code ec,
                                                 const typename Protocol::resolver::results_type& found) {
                       if (ec == asio::error::operation_aborted || closed) return;
                       f(ec, found);
                     });
  }
  void maybeEndBases();
  void pump(base::MonoTime now);
  bool drainCore(base::MonoTime now);
  void onCoreEvent(CoreEvent& ev, base::MonoTime now);
  bool pumpTurn(base::MonoTime now);
  void setState(PeerConnectionState s);
  void arm();
  void onTimer();
  void transmit(BaseId base, const udp::endpoint& to, std::span<const std::uint8_t> data, base::MonoTime now);
  // Datagrams from one base to one address, in as few system calls as its socket allows.
  void transmitRun(BaseId base, const udp::endpoint& to, std::span<const ByteView> data, base::MonoTime now);
  // The datagrams the core sealed in the batch, sent from there.
  void transmitBatch(const RtpBatch& batch, base::MonoTime now);
  void teardown();

  PeerConnectionConfig config;
  base::Logger log;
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
  std::function<void()> onKeyframe;
  std::shared_ptr<ticker> tick;
  PeerConnectionState state = PeerConnectionState::kNew;
  std::optional<CandidatePairTypes> selected;
  bool offerVideo = false, offerAudio = false;  // a section we could send on
  bool videoSection = false, audioSection = false;
  ConnectionCounters counters;  // the core's, as of the last pump
  LinkStats link;               // likewise
  SctpDrain drain;              // likewise
  // DataChannel::OnDrain's f, and the amount below which it runs.
  std::function<void()> drainWaiter;
  std::size_t drainBelow = 0;

  // Network thread only.
  std::unique_ptr<ConnectionCore> core;
  std::vector<std::shared_ptr<LocalTrack::State>> tracks;
  struct hostSocket {
    explicit hostSocket(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    std::optional<DatagramSender> sender;  // once the socket is open
    udp::endpoint from;
    std::array<std::uint8_t, 2048> buf{};
  };
  std::map<BaseId, std::unique_ptr<hostSocket>> hosts;
  // What one drain of the core gives, sent in runs; kept for the next drain.
  std::vector<CoreTransmit> drained;
  std::vector<ByteView> run;
  struct turnEntry {
    explicit turnEntry(asio::io_context& io) : udpSock(io), tcpSock(io) {}
    IceServerURL url;
    std::unique_ptr<TurnClient> client;
    udp::endpoint server;
    udp::socket udpSock;
    std::optional<DatagramSender> sender;  // once the UDP socket is open
    // What one pump has for the server over UDP, sent in one go; kept for the next.
    std::vector<std::vector<std::uint8_t>> udpOut;
    std::vector<ByteView> udpViews;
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
  int resolving = 0;  // STUN names still being resolved
  std::vector<std::function<void()>> cancelResolves;
  std::map<std::uint16_t, std::shared_ptr<DataChannel::State>> open;
  bool closed = false;
  asio::steady_timer timer;
  std::optional<base::MonoTime> armedAt;  // what the timer waits for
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
  closed = true;
  setState(PeerConnectionState::kClosed);
  work.reset();
}

// Every caller waits for the end, not only the first: an owner that destroys the
// connection while a handler closes it must not free what that close still uses.
void PeerConnection::Impl::close() {
  std::shared_ptr<ticker> t;
  {
    std::lock_guard lock(mu);
    if (!closing) {
      closing = true;
      asio::post(io, [this] { teardown(); });
    }
    t = std::move(tick);
  }
  if (t) t->stop();
  {
    std::lock_guard lock(joinMu);
    net.Join();
  }
  events->finish();
}

void PeerConnection::Impl::teardown() {
  tearingDown = true;
  const base::MonoTime now = monoNow();
  core->Close(now);  // a DTLS close_notify and an SCTP abort
  drainCore(now);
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
  for (auto& cancel : cancelResolves) cancel();
  closed = true;
  setState(PeerConnectionState::kClosed);
  work.reset();
}

// ---- offer and answer --------------------------------------------------------------

base::Error PeerConnection::Impl::setOffer(std::string_view sdp) {
  if (base::Error err = core->SetRemoteOffer(sdp)) return err;
  std::lock_guard lock(mu);
  offerVideo = core->OfferHasRoomFor(TrackKind::kVideo);
  offerAudio = core->OfferHasRoomFor(TrackKind::kAudio);
  videoSection = core->OfferHasSection(TrackKind::kVideo);
  audioSection = core->OfferHasSection(TrackKind::kAudio);
  return {};
}

// Server names are resolved in the background: neither the caller nor the
// network thread waits for a name server. The bases end once every name is
// resolved and every TURN allocation is made or given up.
base::Result<std::string> PeerConnection::Impl::answer() {
  const base::MonoTime now = monoNow();
  base::Result<std::string> sdp = core->CreateAnswer(now);
  if (!sdp) return sdp;
  for (auto& t : tracks) {
    t->payloadType = core->TrackPayloadType(t->index);
    t->negotiated = core->TrackNegotiated(t->index);
  }

  std::vector<asio::ip::address> addresses;
  if (config.host_addresses) {
    addresses = *config.host_addresses;
  } else if (auto listed = ListHostAddresses({config.loopback})) {
    for (const HostAddress& h : *listed) addresses.push_back(h.address);
  } else {
    log.Warn("the network interfaces could not be listed", {{"error", listed.error()}});
  }
  for (const auto& addr : addresses) openHost(addr, now);
  for (const IceServer& s : config.ice_servers) {
    for (const std::string& text : s.urls) {
      base::Result<IceServerURL> url = ParseIceServerURL(text);
      if (!url) {
        log.Warn("ICE server address not usable", {{"url", text}, {"error", url.error()}});
        continue;
      }
      if (url->IsTurn()) {
        startTurn(*url, s, now);
      } else if (url->transport == IceServerTransport::kUdp) {  // STUN over TLS brings nothing for UDP candidates
        resolveStun(*url, text);
      }
    }
  }
  maybeEndBases();
  pump(now);
  return sdp;
}

void PeerConnection::Impl::resolveStun(const IceServerURL& url, const std::string& text) {
  ++resolving;
  resolve<udp>(url, [this, text](boost::system::error_code ec, const udp::resolver::results_type& found) {
    --resolving;
    const base::MonoTime now = monoNow();
    if (ec) {
      log.Warn("STUN server not found", {{"url", text}, {"error", ec.message()}});
    } else {
      for (const auto& e : found) core->AddStunServer(e.endpoint(), now);
    }
    maybeEndBases();
    pump(now);
  });
}

void PeerConnection::Impl::maybeEndBases() {
  if (basesEnded || resolving > 0) return;
  for (auto& t : turns) {
    if (!t->done) return;
  }
  basesEnded = true;
  core->EndOfBases(monoNow());
}

base::Error PeerConnection::Impl::addRemote(const IceCandidateInit& c) {
  const base::MonoTime now = monoNow();
  base::Error err = core->AddRemoteCandidate(c, now);
  pump(now);
  return err;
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
  if (!core->AddBase(id, local, CandidateType::kHost, std::nullopt, now)) return;
  h->sender.emplace(SocketDatagramSystem(h->sock));
  hosts.emplace(id, std::move(h));
  receiveHost(id);
}

void PeerConnection::Impl::receiveHost(BaseId id) {
  auto it = hosts.find(id);
  if (it == hosts.end()) return;
  hostSocket* h = it->second.get();
  h->sock.async_receive_from(asio::buffer(h->buf), h->from, [this, id, h](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || closed) return;
    if (!ec) {
      const base::MonoTime now = monoNow();
      core->HandleDatagram(id, h->from, std::span<const std::uint8_t>(h->buf.data(), n), now);
      pump(now);
    }
    receiveHost(id);
  });
}

void PeerConnection::Impl::transmit(BaseId base, const udp::endpoint& to, std::span<const std::uint8_t> data,
                                    base::MonoTime now) {
  transmitRun(base, to, std::span(&data, 1), now);
}

void PeerConnection::Impl::transmitRun(BaseId base, const udp::endpoint& to, std::span<const ByteView> data,
                                       base::MonoTime now) {
  if (auto it = hosts.find(base); it != hosts.end()) {
    const DatagramSendReport r = it->second->sender->Send(to, data);
    for (std::size_t i = 0; i < r.failed; ++i) core->NoteSendError();
    return;
  }
  for (auto& t : turns) {
    if (t->base == base && t->client) {
      for (ByteView d : data) {
        if (!t->client->SendTo(to, d, now)) core->NoteSendError();
      }
      return;
    }
  }
}

void PeerConnection::Impl::transmitBatch(const RtpBatch& batch, base::MonoTime now) {
  if (closed) return;
  run.clear();
  for (const RtpBatch::Datagram& d : batch.Datagrams()) run.push_back(batch.DatagramBytes(d));
  if (!run.empty()) transmitRun(batch.DatagramBase(), batch.DatagramTo(), run, now);
}

void PeerConnection::Impl::startTurn(const IceServerURL& url, const IceServer& server, base::MonoTime) {
  auto t = std::make_unique<turnEntry>(io);
  t->url = url;
  TurnClientOptions o;
  o.transport = url.transport;
  o.username = server.username;
  o.password = server.credential;
  t->client = std::make_unique<TurnClient>(o);
  const std::size_t i = turns.size();
  turns.push_back(std::move(t));
  turnEntry* e = turns[i].get();
  if (url.transport == IceServerTransport::kUdp) {
    resolve<udp>(url, [this, i, e](boost::system::error_code ec, const udp::resolver::results_type& found) {
      if (!ec && !found.empty()) {
        e->server = found.begin()->endpoint();
        e->udpSock.open(e->server.protocol(), ec);
        if (!ec) e->udpSock.bind(udp::endpoint(e->server.protocol(), 0), ec);
        if (!ec) e->sender.emplace(SocketDatagramSystem(e->udpSock));
      } else if (!ec) {
        ec = asio::error::host_not_found;
      }
      const base::MonoTime now = monoNow();
      if (ec) {
        log.Warn("TURN server not reachable", {{"url", FormatIceServerURL(e->url)}, {"error", ec.message()}});
        turnDone(i);
      } else {
        e->client->Start(now);
        receiveTurn(i);
      }
      pump(now);
    });
    return;
  }
  resolve<tcp>(url, [this, i, e](boost::system::error_code ec, const tcp::resolver::results_type& found) {
    if (ec) {
      log.Warn("TURN server not found", {{"url", FormatIceServerURL(e->url)}, {"error", ec.message()}});
      turnDone(i);
      pump(monoNow());
      return;
    }
    connectTurn(i, found);
  });
}

void PeerConnection::Impl::connectTurn(std::size_t i, const tcp::resolver::results_type& found) {
  turnEntry* e = turns[i].get();
  const IceServerURL& url = e->url;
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
  maybeEndBases();
}

// ---- the pump ------------------------------------------------------------------

void PeerConnection::Impl::pump(base::MonoTime now) {
  if (pumping || closed) return;  // a core's output that feeds another core comes back here
  pumping = true;
  for (int round = 0; round < 64; ++round) {
    bool busy = drainCore(now);
    busy |= pumpTurn(now);
    if (!busy) break;
  }
  pumping = false;
  // What the channels' sends have posted and this thread has not run yet waits
  // too: a call-back must not run between a send and its arrival here.
  std::size_t posted = 0;
  for (auto& [id, st] : open) {
    st->sctpBuffered = core->BufferedAmount(id);
    posted += st->queued;
  }
  const std::optional<SctpDrain> d = core->DataDrain(now);
  std::function<void()> drained;
  {
    std::lock_guard lock(mu);
    counters = core->Counters();
    link = core->Link();
    if (d) drain = *d;
    if (drainWaiter && drain.waiting + posted < drainBelow) drained = std::exchange(drainWaiter, {});
  }
  if (drained) dispatch(std::move(drained));
  arm();
}

bool PeerConnection::Impl::drainCore(base::MonoTime now) {
  bool busy = false;
  drained.clear();
  while (auto t = core->PollTransmit()) drained.push_back(std::move(*t));
  // In order, each run from one base to one address in one go.
  for (std::size_t i = 0; i < drained.size();) {
    busy = true;
    run.clear();
    std::size_t j = i;
    for (; j < drained.size() && drained[j].base == drained[i].base && drained[j].to == drained[i].to; ++j) {
      run.push_back(drained[j].data);
    }
    transmitRun(drained[i].base, drained[i].to, run, now);
    i = j;
  }
  for (CoreTransmit& t : drained) core->RecycleTransmit(std::move(t.data));
  while (auto ev = core->PollEvent()) {
    busy = true;
    onCoreEvent(*ev, now);
  }
  return busy;
}

void PeerConnection::Impl::onCoreEvent(CoreEvent& ev, base::MonoTime now) {
  const auto candidateHandler = [this] {
    std::lock_guard lock(mu);
    return onCandidate;
  };
  const auto closeChannel = [this](std::uint16_t id) {
    auto it = open.find(id);
    if (it == open.end()) return;
    auto st = it->second;
    open.erase(it);
    if (!st->open.exchange(false)) return;
    dispatch([st] {
      std::function<void()> f;
      {
        std::lock_guard lock(st->mu);
        f = st->onClose;
      }
      if (f) f();
    });
  };
  if (auto* c = std::get_if<CoreLocalCandidate>(&ev)) {
    if (auto f = candidateHandler()) dispatch([f, init = c->candidate] { f(init); });
  } else if (std::holds_alternative<CoreGatheringDone>(ev)) {
    if (auto f = candidateHandler()) dispatch([f] { f(std::nullopt); });
  } else if (auto* s = std::get_if<CoreStateChanged>(&ev)) {
    setState(s->state);
  } else if (auto* p = std::get_if<CoreSelectedPair>(&ev)) {
    {
      std::lock_guard lock(mu);
      selected = CandidatePairTypes{p->pair.local.type, p->pair.remote.type};
    }
    for (auto& t : turns) {
      // Later datagrams to this peer go over a channel: four bytes instead of 36.
      if (t->base == p->pair.base && t->client) {
        base::Ignore(t->client->BindChannel(p->pair.remote.Endpoint(), now),
                     "without a channel the datagrams go as send indications, only larger");
      }
    }
  } else if (auto* o = std::get_if<CoreChannelOpened>(&ev)) {
    auto st = std::make_shared<DataChannel::State>();
    st->pc = weak_from_this();
    st->id = o->id;
    st->label = o->label;
    st->maxMessage = core->MaxMessageSize();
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
  } else if (auto* m = std::get_if<CoreChannelMessage>(&ev)) {
    auto it = open.find(m->id);
    if (it == open.end()) return;
    dispatch([st = it->second, data = std::move(m->data), text = m->is_text] {
      DataChannel::MessageHandler f;
      {
        std::lock_guard lock(st->mu);
        f = st->onMessage;
      }
      if (f) f(data, text);
    });
  } else if (auto* c = std::get_if<CoreChannelClosed>(&ev)) {
    closeChannel(c->id);
  } else if (std::holds_alternative<CoreKeyframeRequest>(ev)) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = onKeyframe;
    }
    if (f) dispatch(std::move(f));
  }
}

bool PeerConnection::Impl::pumpTurn(base::MonoTime now) {
  bool busy = false;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turnEntry* e = turns[i].get();
    if (!e->client) continue;
    e->udpOut.clear();
    while (auto out = e->client->PollTransmit()) {
      busy = true;
      if (e->url.transport == IceServerTransport::kUdp) {
        e->udpOut.push_back(std::move(*out));
      } else {
        e->out.push_back(std::move(*out));
        writeTurn(i);
      }
    }
    if (!e->udpOut.empty()) {
      if (e->sender) {
        e->udpViews.assign(e->udpOut.begin(), e->udpOut.end());
        const DatagramSendReport r = e->sender->Send(e->server, e->udpViews);
        for (std::size_t k = 0; k < r.failed; ++k) core->NoteSendError();
      } else {
        for (std::size_t k = 0; k < e->udpOut.size(); ++k) core->NoteSendError();
      }
    }
    while (auto ev = e->client->PollEvent()) {
      busy = true;
      if (auto* a = std::get_if<TurnAllocated>(&*ev)) {
        e->base = nextBase++;
        (void)core->AddBase(e->base, a->relayed, CandidateType::kRelay, a->mapped, now);
        turnDone(i);
      } else if (auto* d = std::get_if<TurnDataFromPeer>(&*ev)) {
        if (e->base) core->HandleDatagram(e->base, d->peer, d->data, now);
      } else if (auto* f = std::get_if<TurnFailed>(&*ev)) {
        log.Warn("TURN allocation failed", {{"url", FormatIceServerURL(e->url)}, {"error", f->reason}});
        turnDone(i);
      }
    }
  }
  return busy;
}

void PeerConnection::Impl::setState(PeerConnectionState s) {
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

// The timer is moved only when the next deadline comes earlier than the one it
// waits for: most packets change nothing, and a wake-up that finds nothing due
// only sets the timer again.
void PeerConnection::Impl::arm() {
  if (closed) return;
  std::optional<base::MonoTime> next = core->NextDeadline();
  for (auto& t : turns) {
    if (!t->client) continue;
    if (auto d = t->client->NextTimeout(); d && (!next || *d < *next)) next = d;
  }
  if (!next || (armedAt && *armedAt <= *next)) return;
  armedAt = next;
  const std::uint64_t generation = ++timerGeneration;
  timer.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(next->time_since_epoch())));
  timer.async_wait([this, generation](boost::system::error_code ec) {
    if (ec || closed || generation != timerGeneration) return;
    onTimer();
  });
}

void PeerConnection::Impl::onTimer() {
  armedAt.reset();
  const base::MonoTime now = monoNow();
  core->HandleTimeout(now);
  for (auto& t : turns) {
    if (t->client && t->client->NextTimeout() && *t->client->NextTimeout() <= now) t->client->HandleTimeout(now);
  }
  pump(now);
}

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
        const base::MonoTime now = monoNow();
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
        const base::MonoTime now = monoNow();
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
  if (st_->spare.empty()) return {};
  RtpBatch b = std::move(st_->spare.back());
  st_->spare.pop_back();
  st_->spareBytes -= b.Capacity();
  return b;
}

base::Error LocalTrack::WriteRtpBatch(RtpBatch batch) {
  if (!st_->negotiated) return base::NewError("the track is not part of the answer");
  auto pc = st_->pc.lock();
  if (!pc) return errPeerConnectionClosed;
  auto st = st_;
  PeerConnection::Impl* impl = pc.get();
  {
    std::lock_guard lock(st->waitMu);
    st->waiting.push_back(monoNow());
  }
  if (!pc->post([impl, st, batch = std::move(batch)]() mutable {
        const base::MonoTime now = monoNow();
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
  return std::max(base::Duration::zero(), monoNow() - st_->waiting.front());
}

base::Error LocalTrack::WriteSample(std::span<const std::uint8_t> sample, base::Duration duration) {
  if (!st_->negotiated) return base::NewError("the track is not part of the answer");
  auto pc = st_->pc.lock();
  if (!pc) return errPeerConnectionClosed;
  std::vector<std::uint8_t> copy(sample.begin(), sample.end());
  auto st = st_;
  PeerConnection::Impl* impl = pc.get();
  if (!pc->post([impl, st, duration, copy = std::move(copy)] {
        const base::MonoTime now = monoNow();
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
  cc.mono_anchor = monoNow();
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
  auto t = std::make_shared<ticker>(std::move(clock), period, std::move(f), impl_->events);
  std::shared_ptr<ticker> old;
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
