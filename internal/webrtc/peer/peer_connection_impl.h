// The peer connection's insides, shared by its network-thread code
// (peer_connection.cpp) and its handles (handles.cpp): the handles' shared states
// and the connection's own.
#pragma once

#include <atomic>
#include <deque>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/buffer_pool.h"
#include "internal/base/thread.h"
#include "internal/webrtc/core/connection_core.h"
#include "internal/webrtc/ice/ice_server_url.h"
#include "internal/webrtc/ice/turn_client.h"
#include "internal/webrtc/peer/event_queue.h"
#include "internal/webrtc/peer/peer_connection.h"
#include "internal/webrtc/peer/transport/host_socket.h"
#include "internal/webrtc/peer/transport/resolver.h"
#include "internal/webrtc/peer/transport/turn_transport.h"

namespace fernlight::webrtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;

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
  std::mutex spareMu;  // the spares; held for no call out
  base::BufferPool<std::vector<std::uint8_t>> spare{{.bytes = 2 << 20, .buffer_bytes = 256 * 1024}};

  std::vector<std::uint8_t> takeSpare() {
    std::lock_guard lock(spareMu);
    return spare.Take();
  }
  // On the network thread: the core's spent buffers, as many as are kept.
  void refill(ConnectionCore& core) {
    std::lock_guard lock(spareMu);
    for (;;) {
      std::vector<std::uint8_t> b = core.SpareDataBuffer();
      if (b.capacity() == 0) return;
      spare.Give(std::move(b));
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
  // When each batch that has not reached the socket yet was written, oldest first.
  std::mutex waitMu;  // held for no call out
  std::deque<base::MonoTime> waiting;

  std::mutex spareMu;  // the spares; held for no call out
  base::BufferPool<RtpBatch> spare{{.buffers = 64, .bytes = 4 << 20, .buffer_bytes = 1 << 20}};

  void recycle(RtpBatch& batch) {
    std::lock_guard lock(spareMu);
    spare.Give(std::move(batch));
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
  void startTurn(const IceServerURL& url, const IceServer& server);
  void turnDone(std::size_t i);
  void resolveStun(const IceServerURL& url, const std::string& text);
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
  // then ends the event queue (see EventQueue for a close from a handler). No
  // handler runs on the network thread and nothing there holds the connection,
  // so it is never closed or freed from there.
  base::Thread net;
  std::thread::id netId;
  std::shared_ptr<EventQueue> events;
  std::mutex joinMu;  // one joiner of the network thread at a time

  // Guards everything up to the network-thread section.
  mutable std::mutex mu;
  bool closing = false;
  std::function<void(std::optional<IceCandidateInit>)> onCandidate;
  std::function<void(DataChannel)> onChannel;
  std::function<void(PeerConnectionState)> onState;
  std::function<void()> onKeyframe;
  std::shared_ptr<Ticker> tick;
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
  Resolver resolver{io};
  std::map<BaseId, std::unique_ptr<HostSocket>> hosts;
  // What one drain of the core gives, sent in runs; kept for the next drain.
  std::vector<CoreTransmit> drained;
  std::vector<ByteView> run;
  struct turnEntry {
    std::unique_ptr<TurnClient> client;
    std::unique_ptr<TurnTransport> link;
    BaseId base = 0;    // the relayed base once allocated
    bool done = false;  // allocated or given up: counts towards the end of gathering
  };
  std::vector<std::unique_ptr<turnEntry>> turns;
  BaseId nextBase = 1;
  bool basesEnded = false;
  int resolving = 0;  // STUN names still being resolved
  std::map<std::uint16_t, std::shared_ptr<DataChannel::State>> open;
  bool closed = false;
  asio::steady_timer timer;
  std::optional<base::MonoTime> armedAt;  // what the timer waits for
  std::uint64_t timerGeneration = 0;
  bool pumping = false;
  bool tearingDown = false;
};

}  // namespace fernlight::webrtc
