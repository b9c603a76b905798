#include "internal/webrtc/sctp/sctp_association.h"

// Without this, usrsctp's header spells the fixed-width integers as macros for Windows.
#define SCTP_STDINT_INCLUDE <stdint.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/buffer_pool.h"
#include "internal/base/byte_order.h"
#include "internal/base/pop_front.h"
#include "internal/webrtc/sctp/drain_clock.h"

namespace fernlight::webrtc {
namespace {

// usrsctp answers this option (bytes of the association's data it holds until
// the far end acknowledges them) but its public header does not declare it.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct sctpSockstat {
  sctp_assoc_t ss_assoc_id;
  std::uint32_t ss_total_sndbuf;
  std::uint32_t ss_total_recv_buf;
};

// Packets usrsctp made for one association while nobody was there to take them;
// more than this many waiting means the owner has stopped calling, and SCTP
// retransmits what gets dropped.
constexpr std::size_t kMaxOutboxPackets = 4096;
// Input that arrives before Start (the peer's INIT can overtake our own start).
constexpr std::size_t kMaxEarlyPackets = 16;
constexpr std::size_t kReadChunk = 64 * 1024;
// Spent buffers kept for the next packets and messages.
constexpr base::BufferPoolLimits kSparePackets{.buffers = 64};
constexpr base::BufferPoolLimits kSpareMessages{.buffers = 64};

// usrsctp built for Windows may report Winsock numbers whatever errno.h says.
bool WouldBlock(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == 10035; }
bool InProgress(int e) { return e == EINPROGRESS || e == 10036; }

base::Error ErrnoError(std::string_view what, int e) { return base::NewError(fmt::format("{} (errno {})", what, e)); }

// Where usrsctp's output callback finds an association's outbox. An address is
// taken out of here before the association goes, so a late callback finds
// nothing. The callback holds the lock while it copies the packet in, which is
// what makes the removal final.
struct Outbox {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> packets;  // guarded by mu
  base::BufferPool<std::vector<std::uint8_t>> spare{kSparePackets};  // guarded by mu: drained packets' buffers
};

// The association whose owner's call runs on this thread now, and its sink: its
// own packets go straight to the sink from usrsctp's callback, without a stop in
// the outbox. Another association's packets (its timers, fired here) still wait
// in its outbox for its owner.
struct Driving {
  std::uintptr_t token = 0;
  const std::function<void(std::span<const std::uint8_t>)>* sink = nullptr;
};
thread_local Driving driving;

// Marks this thread as driving one association for the span of one owner's call.
class DriveScope {
 public:
  DriveScope(std::uintptr_t token, const std::function<void(std::span<const std::uint8_t>)>* sink)
      : saved_(driving) {
    driving = Driving{token, sink && *sink ? sink : nullptr};
  }
  ~DriveScope() { driving = saved_; }
  DriveScope(const DriveScope&) = delete;
  DriveScope& operator=(const DriveScope&) = delete;

 private:
  Driving saved_;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, Outbox*> boxes;  // guarded by mu
  std::atomic<std::uintptr_t> next_token{1};
};

// Never destroyed: usrsctp lives until the process ends and may call out late.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

void* TokenAddress(std::uintptr_t token) { return reinterpret_cast<void*>(token); }

// usrsctp's output callback, on whichever thread made usrsctp send: the owner's,
// or another association's owner driving the shared timers.
int ConnOutput(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) noexcept {
  auto* bytes = static_cast<const std::uint8_t*>(buffer);
  if (driving.sink && reinterpret_cast<std::uintptr_t>(addr) == driving.token) {
    try {
      (*driving.sink)(std::span<const std::uint8_t>(bytes, length));
    } catch (...) {
      // Dropped like a lost packet.
    }
    return 0;
  }
  try {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.boxes.find(reinterpret_cast<std::uintptr_t>(addr));
    if (it == r.boxes.end()) return 0;
    Outbox& box = *it->second;
    std::lock_guard box_lock(box.mu);
    if (box.packets.size() >= kMaxOutboxPackets) return 0;
    std::vector<std::uint8_t> packet = box.spare.Take();
    packet.assign(bytes, bytes + length);
    box.packets.push_back(std::move(packet));
  } catch (const std::bad_alloc&) {
    // Dropped like a lost packet.
  }
  return 0;
}

void InitUsrsctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No timer thread: HandleTimeout drives usrsctp's clock. usrsctp is never
    // finished; it lives as long as the process.
    usrsctp_init_nothreads(0, &ConnOutput, nullptr);
    // Explicit congestion notification means nothing inside DTLS.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
  });
}

// usrsctp's clock is one for the process; every association's HandleTimeout adds
// only the time since the clock was last advanced, in whole milliseconds.
struct TimerClock {
  std::mutex mu;
  std::optional<base::MonoTime> last;  // guarded by mu
};

TimerClock& TheTimerClock() {
  static TimerClock* clock = new TimerClock;
  return *clock;
}

void DriveTimers(base::MonoTime now) {
  std::uint32_t elapsed_ms = 0;
  {
    TimerClock& c = TheTimerClock();
    std::lock_guard lock(c.mu);
    if (!c.last) {
      c.last = now;
      return;
    }
    if (now <= *c.last) return;
    auto ms = std::chrono::floor<std::chrono::milliseconds>(now - *c.last);
    ms = std::min(ms, std::chrono::milliseconds(std::numeric_limits<std::uint32_t>::max() / 2));
    if (ms.count() <= 0) return;
    *c.last += ms;
    elapsed_ms = static_cast<std::uint32_t>(ms.count());
  }
  usrsctp_handle_timers(elapsed_ms);
}

sockaddr_conn ConnAddress(std::uintptr_t token, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = base::byteorder::NetOrder16(port);
  a.sconn_addr = TokenAddress(token);
  return a;
}

template <class T>
bool ReadStruct(std::span<const std::uint8_t> bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

}  // namespace

struct SctpAssociation::Impl {
  enum class State { kIdle, kConnecting, kConnected, kClosed };

  struct Pending {
    SctpSendOptions options;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;  // bytes already in usrsctp
    // A part of the message went to usrsctp before data's start (what is
    // queued may be only the rest of the caller's bytes).
    bool begun = false;
  };

  SctpOptions options;
  PacketSink sink;
  std::uintptr_t token = 0;
  bool in_registry = false;
  bool address_registered = false;
  struct socket* sock = nullptr;
  Outbox outbox;

  State state = State::kIdle;
  std::optional<base::MonoTime> next_tick;
  std::deque<SctpEvent> events;
  std::deque<std::vector<std::uint8_t>> early_input;

  std::deque<Pending> queue;
  // Sent messages' buffers, for SpareBuffer.
  base::BufferPool<std::vector<std::uint8_t>> spare_messages{kSpareMessages};
  std::map<std::uint16_t, std::size_t> buffered;  // no entry: nothing queued
  std::set<std::uint16_t> resetting;              // ResetStream called, outcome not known yet
  std::set<std::uint16_t> resets_waiting;         // reset not handed to usrsctp yet
  std::uint16_t out_streams = 0;
  std::uint16_t in_streams = 0;
  // usrsctp's send buffer follows what the link carries (PaceSendBuffer):
  // its size now, the bytes usrsctp took in all, and the running measurement
  // (since when, what it had taken then, whether our queue held something at
  // every look since), with the least round trip seen.
  std::size_t send_buffer = kMinSendBuffer;
  std::uint64_t given = 0;
  std::optional<base::MonoTime> pace_since;
  std::uint64_t pace_given = 0;
  bool pace_full = false;
  bool pace_blocked = false;  // usrsctp refused a piece since
  std::uint32_t least_rtt_ms = 0;
  // usrsctp's smoothed round trip as last read, once a pacing window: asking
  // usrsctp costs a lock of its own, and the link figures are read at every pump.
  std::uint32_t srtt_ms = 0;
  // The drain as of the last look (Drain).
  std::uint64_t acked = 0;
  std::size_t drain_waiting = 0;
  DrainClock drain_clock;
  std::uint32_t drain_rtt_ms = 0;  // the least smoothed round trip read

  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(kReadChunk);
  bool partial_active = false;
  bool partial_dropping = false;
  std::uint16_t partial_stream = 0;
  std::uint32_t partial_ppid = 0;
  bool partial_unordered = false;
  std::vector<std::uint8_t> partial;
  std::vector<std::uint8_t> notification;
  std::uint64_t dropped = 0;

  ~Impl() { Teardown(false); }

  base::Error Setup();
  void Teardown(bool send_abort);
  void Unregister();

  // Everything an owner's call ends with: read what usrsctp has for us, hand it
  // more of the queue, send waiting resets, pass packets on, report buffer changes.
  void Finish(const std::map<std::uint16_t, std::size_t>& buffered_before);
  void ReadAll();
  void HandleData(std::span<const std::uint8_t> bytes, const sctp_rcvinfo* info, bool eor);
  void HandleNotification(std::span<const std::uint8_t> bytes);
  void HandleStreamReset(std::span<const std::uint8_t> bytes);
  void Flush();
  void PaceSendBuffer(base::MonoTime now);
  void IssueResets();
  void DrainOutbox();
  void End(base::Error reason);
  void Unqueue(std::uint16_t stream, std::size_t bytes);
  // Hands usrsctp as much of data as it takes now, as one message's pieces from
  // offset on (begun: a part of it before data went already); the bytes taken,
  // or why usrsctp refused the message for good. A message refused after a
  // part of it went aborts the association (which clears the queue, data's
  // storage perhaps with it).
  base::Result<std::size_t> Give(const SctpSendOptions& o, std::span<const std::uint8_t> data, std::size_t offset,
                                 bool begun);
  void AbortBroken(base::Error reason);
  void Spend(std::vector<std::uint8_t>&& buffer);
  DriveScope Drive() { return DriveScope(token, &sink); }
};

base::Error SctpAssociation::Impl::Setup() {
  auto set = [this](int level, int name, const void* value, socklen_t size, std::string_view what) -> base::Error {
    if (usrsctp_setsockopt(sock, level, name, value, size) < 0) {
      return ErrnoError(fmt::format("setting SCTP option {}", what), errno);
    }
    return {};
  };
  if (usrsctp_set_non_blocking(sock, 1) < 0) return ErrnoError("making the SCTP socket non-blocking", errno);

  // Closing aborts at once, so that usrsctp keeps nothing of ours afterwards.
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  if (auto err = set(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "SO_LINGER")) return err;

  // Small at first: it grows as fast as the link shows it can carry more, where
  // a full one on a slow link holds the first seconds' messages back for seconds.
  int sndbuf = static_cast<int>(kMinSendBuffer);
  int rcvbuf = static_cast<int>(kReceiveBuffer);
  if (auto err = set(SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf, "SO_SNDBUF")) return err;
  if (auto err = set(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf, "SO_RCVBUF")) return err;

  int on = 1;
  if (auto err = set(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "SCTP_NODELAY")) return err;
  // Messages go to usrsctp in pieces as its send buffer frees up, so a message may
  // be longer than the buffer; the last piece carries SCTP_EOR.
  if (auto err = set(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof on, "SCTP_EXPLICIT_EOR")) return err;
  if (auto err = set(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "SCTP_RECVRCVINFO")) return err;

  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  if (auto err = set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "SCTP_ENABLE_STREAM_RESET")) {
    return err;
  }

  sctp_initmsg init{};
  init.sinit_num_ostreams = options.streams;
  init.sinit_max_instreams = options.streams;
  if (auto err = set(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG")) return err;

  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (auto err = set(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, fmt::format("SCTP_EVENT {}", type))) return err;
  }

  sockaddr_conn local = ConnAddress(token, options.local_port);
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return ErrnoError(fmt::format("binding SCTP port {}", options.local_port), errno);
  }
  return {};
}

void SctpAssociation::Impl::Unregister() {
  if (!in_registry) return;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.boxes.erase(token);
  in_registry = false;
}

void SctpAssociation::Impl::Teardown(bool send_abort) {
  if (sock) {
    // While still registered, so that the abort lands in the outbox, or goes
    // out at once when it is to be sent.
    std::optional<DriveScope> scope;
    if (send_abort) scope.emplace(token, &sink);
    usrsctp_close(sock);
    sock = nullptr;
  }
  Unregister();
  if (send_abort) {
    DrainOutbox();
  } else {
    std::lock_guard lock(outbox.mu);
    outbox.packets.clear();
  }
  if (address_registered) {
    usrsctp_deregister_address(TokenAddress(token));
    address_registered = false;
  }
  state = State::kClosed;
  queue.clear();
  buffered.clear();
  early_input.clear();
}

void SctpAssociation::Impl::DrainOutbox() {
  for (;;) {
    std::deque<std::vector<std::uint8_t>> packets;
    {
      std::lock_guard lock(outbox.mu);
      packets.swap(outbox.packets);
    }
    if (packets.empty()) return;
    for (const auto& p : packets) {
      if (sink) sink(p);
    }
    std::lock_guard lock(outbox.mu);
    for (auto& p : packets) {
      if (!outbox.spare.Give(std::move(p))) break;
    }
  }
}

void SctpAssociation::Impl::Finish(const std::map<std::uint16_t, std::size_t>& buffered_before) {
  ReadAll();
  Flush();
  IssueResets();
  DrainOutbox();
  for (const auto& [stream, before] : buffered_before) {
    auto it = buffered.find(stream);
    std::size_t now = it == buffered.end() ? 0 : it->second;
    if (now < before && state != State::kClosed) events.push_back(SctpBufferedAmountLow{stream, now});
  }
}

void SctpAssociation::Impl::ReadAll() {
  while (sock && state != State::kClosed) {
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    ssize_t n = usrsctp_recvv(sock, read_buffer.data(), read_buffer.size(), reinterpret_cast<sockaddr*>(&from),
                              &from_len, &info, &info_len, &info_type, &flags);
    if (n <= 0) return;  // nothing more (or the association is gone: its event says why)
    std::span<const std::uint8_t> bytes(read_buffer.data(), static_cast<std::size_t>(n));
    bool eor = (flags & MSG_EOR) != 0;
    if (flags & MSG_NOTIFICATION) {
      if (notification.size() + bytes.size() <= kReadChunk)
        notification.insert(notification.end(), bytes.begin(), bytes.end());
      if (eor) {
        std::vector<std::uint8_t> whole;
        whole.swap(notification);
        HandleNotification(whole);
      }
      continue;
    }
    HandleData(bytes,
               info_type == SCTP_RECVV_RCVINFO && static_cast<std::size_t>(info_len) >= sizeof info ? &info : nullptr,
               eor);
  }
}

void SctpAssociation::Impl::HandleData(std::span<const std::uint8_t> bytes, const sctp_rcvinfo* info, bool eor) {
  std::uint16_t stream = info ? info->rcv_sid : 0;
  if (partial_active && stream != partial_stream) {
    // Pieces of two messages mixed: should not happen without interleaving; the
    // unfinished one is lost.
    ++dropped;
    partial_active = false;
  }
  if (!partial_active) {
    partial_active = true;
    partial_dropping = false;
    partial_stream = stream;
    partial_ppid = info ? base::byteorder::NetOrder32(info->rcv_ppid) : 0;
    partial_unordered = info && (info->rcv_flags & SCTP_UNORDERED) != 0;
    partial.clear();
  }
  if (!partial_dropping) {
    if (partial.size() + bytes.size() > options.max_receive_message_size) {
      partial_dropping = true;
      std::vector<std::uint8_t>().swap(partial);
    } else {
      partial.insert(partial.end(), bytes.begin(), bytes.end());
    }
  }
  if (!eor) return;
  partial_active = false;
  if (partial_dropping) {
    ++dropped;
    return;
  }
  SctpMessage m;
  m.stream = partial_stream;
  m.ppid = partial_ppid;
  m.unordered = partial_unordered;
  m.data = std::move(partial);
  partial = {};
  events.push_back(std::move(m));
}

void SctpAssociation::Impl::HandleNotification(std::span<const std::uint8_t> bytes) {
  std::uint16_t type = 0;
  if (!ReadStruct(bytes, type)) return;
  switch (type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change change{};
      if (!ReadStruct(bytes, change)) return;
      switch (change.sac_state) {
        case SCTP_COMM_UP:
          if (state == State::kConnecting || state == State::kIdle) {
            state = State::kConnected;
            out_streams = change.sac_outbound_streams;
            in_streams = change.sac_inbound_streams;
            events.push_back(SctpConnected{out_streams, in_streams});
          }
          break;
        case SCTP_COMM_LOST:
          End(base::NewError(fmt::format("SCTP association lost (error {})", change.sac_error)));
          break;
        case SCTP_RESTART: End(base::NewError("the peer restarted the SCTP association")); break;
        case SCTP_SHUTDOWN_COMP: End({}); break;
        case SCTP_CANT_STR_ASSOC: End(base::NewError("SCTP association could not be set up")); break;
        default: break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: HandleStreamReset(bytes); break;
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      sctp_pdapi_event pd{};
      if (!ReadStruct(bytes, pd)) return;
      if (pd.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED && partial_active) {
        partial_active = false;
        std::vector<std::uint8_t>().swap(partial);
        ++dropped;
      }
      break;
    }
    default: break;
  }
}

void SctpAssociation::Impl::HandleStreamReset(std::span<const std::uint8_t> bytes) {
  sctp_stream_reset_event ev{};
  if (!ReadStruct(bytes, ev)) return;
  std::size_t length = std::min<std::size_t>(ev.strreset_length, bytes.size());
  std::vector<std::uint16_t> streams;
  for (std::size_t off = sizeof ev; off + 2 <= length; off += 2) {
    std::uint16_t s;
    std::memcpy(&s, bytes.data() + off, 2);
    streams.push_back(s);
  }
  bool failed = (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
  if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
    // An empty list means every stream.
    if (streams.empty()) {
      for (std::uint16_t s = 0; s < in_streams; ++s) streams.push_back(s);
    }
    if (!failed) {
      for (std::uint16_t s : streams) events.push_back(SctpIncomingStreamReset{s});
    }
  }
  if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
    if (streams.empty()) streams.assign(resetting.begin(), resetting.end());
    for (std::uint16_t s : streams) {
      if (resetting.erase(s) == 0) continue;
      resets_waiting.erase(s);
      events.push_back(SctpOutgoingStreamReset{s, !failed});
    }
  }
}

void SctpAssociation::Impl::Unqueue(std::uint16_t stream, std::size_t bytes) {
  auto it = buffered.find(stream);
  if (it == buffered.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) buffered.erase(it);
}

base::Result<std::size_t> SctpAssociation::Impl::Give(const SctpSendOptions& o, std::span<const std::uint8_t> data,
                                                     std::size_t offset, bool begun) {
  std::size_t done = 0;
  while (offset + done < data.size()) {
    std::size_t left = data.size() - offset - done;
    // usrsctp takes no piece longer than its whole buffer, and a piece only
    // once it all fits: a quarter of the buffer goes as soon as a quarter is
    // free. The message ends with the piece that carries SCTP_EOR.
    std::size_t piece = std::min(left, std::max<std::size_t>(send_buffer / 4, 1));
    // The end of a message that nothing of ours waits behind asks the far end
    // to acknowledge it at once rather than after its delayed-ack timer (up to
    // 200 ms): the drain is measured to that acknowledgement, and the sender
    // has nothing more coming that a later acknowledgement would cover.
    const bool last = piece == left;
    const bool alone = last && queue.size() <= 1;
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = o.stream;
    spa.sendv_sndinfo.snd_ppid = base::byteorder::NetOrder32(o.ppid);
    spa.sendv_sndinfo.snd_flags = static_cast<std::uint16_t>((last ? SCTP_EOR : 0) | (alone ? SCTP_SACK_IMMEDIATELY : 0) |
                                                             (o.unordered ? SCTP_UNORDERED : 0));
    if (o.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *o.max_retransmits;
    } else if (o.max_lifetime) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(o.max_lifetime->count(), 0, std::numeric_limits<std::uint32_t>::max()));
    }
    ssize_t n = -1;
    int refused = options.refuse_piece ? options.refuse_piece(o.stream, piece) : 0;
    if (refused == 0) {
      n = usrsctp_sendv(sock, data.data() + offset + done, piece, nullptr, 0, &spa, static_cast<socklen_t>(sizeof spa),
                        SCTP_SENDV_SPA, 0);
      if (n < 0) refused = errno;
    }
    if (n > 0) {
      std::size_t taken = std::min(static_cast<std::size_t>(n), piece);
      given += taken;
      done += taken;
      continue;
    }
    if (n == 0 || WouldBlock(refused)) {
      pace_blocked = true;
      return done;
    }
    if (!begun && offset + done == 0) {
      return base::Fail(ErrnoError(fmt::format("SCTP refused a message on stream {}", o.stream), refused));
    }
    base::Error err = ErrnoError(
        fmt::format("SCTP refused the rest of a message on stream {} after taking a part of it", o.stream), refused);
    AbortBroken(err);
    return base::Fail(err);
  }
  return done;
}

// usrsctp has no way to end a message of which it holds a part: an empty
// piece with SCTP_EOR is refused, and without interleaving the unfinished
// message holds back every other stream's messages and a reset of its own
// stream. The next message on the stream would be joined onto it, which the
// far end would take for one message; the association is aborted instead.
void SctpAssociation::Impl::AbortBroken(base::Error reason) {
  End(std::move(reason));
  Teardown(true);
}

void SctpAssociation::Impl::Spend(std::vector<std::uint8_t>&& buffer) { spare_messages.Give(std::move(buffer)); }

void SctpAssociation::Impl::Flush() {
  while (!queue.empty() && sock && state == State::kConnected) {
    Pending& p = queue.front();
    const std::size_t left = p.data.size() - p.offset;
    base::Result<std::size_t> taken = Give(p.options, p.data, p.offset, p.begun);
    if (!taken) {
      if (state == State::kClosed) return;  // aborted: the queue went with it
      // usrsctp refused this message for good; the rest may still go.
      Unqueue(p.options.stream, left);
    } else {
      p.offset += *taken;
      Unqueue(p.options.stream, *taken);
      if (p.offset < p.data.size()) return;  // usrsctp is full
    }
    Spend(std::move(p.data));
    queue.pop_front();
  }
}

// What usrsctp holds waits unseen by BufferedAmount, so that buffer is kept to
// what the link carries in its least round trip and kPaceHeadroom more: on a
// 3 Mbit/s link a full 1 MiB would hold every later message back for nearly
// three seconds. While our queue held something at every look, usrsctp was
// full and took what left it, which is what the link carries; a stretch in
// which the queue ran empty measures nothing. A buffer that limits the rate
// grows with it, since the measured rate then times the headroom is more
// than the buffer. A stretch in which the queue ran empty but usrsctp was full
// at times measures at least what the link carries: it may grow the buffer,
// never shrink it (a sender that waits for the buffered amount to fall keeps
// the queue short on a fast link).
void SctpAssociation::Impl::PaceSendBuffer(base::MonoTime now) {
  if (!sock || state != State::kConnected) return;
  if (!pace_since) {
    pace_since = now;
    pace_given = given;
    pace_full = !queue.empty();
    return;
  }
  if (queue.empty()) pace_full = false;
  const base::Duration span = now - *pace_since;
  if (span < kPaceWindow) return;
  sctp_status st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0 && st.sstat_primary.spinfo_srtt > 0) {
    srtt_ms = st.sstat_primary.spinfo_srtt;
  }
  if (pace_full || pace_blocked) {
    if (srtt_ms > 0) least_rtt_ms = least_rtt_ms == 0 ? srtt_ms : std::min(least_rtt_ms, srtt_ms);
    const double rate = double(given - pace_given) / std::chrono::duration<double>(span).count();
    const double hold = double(least_rtt_ms) / 1000 + std::chrono::duration<double>(kPaceHeadroom).count();
    const auto target = static_cast<std::size_t>(std::clamp(rate * hold, double(kMinSendBuffer), double(kSendBuffer)));
    // Small changes are not worth a call.
    const std::size_t diff = target > send_buffer ? target - send_buffer : send_buffer - target;
    if (diff * 8 >= send_buffer && (pace_full || target > send_buffer)) {
      int size = static_cast<int>(target);
      if (usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) send_buffer = target;
    }
  }
  pace_since = now;
  pace_given = given;
  pace_full = !queue.empty();
  pace_blocked = false;
}

void SctpAssociation::Impl::IssueResets() {
  if (!sock || state != State::kConnected) return;
  for (auto it = resets_waiting.begin(); it != resets_waiting.end();) {
    std::uint16_t stream = *it;
    if (buffered.contains(stream)) {
      ++it;
      continue;
    }
    // The request's stream list follows the fixed part.
    std::vector<std::uint8_t> req(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    sctp_reset_streams head{};
    head.srs_assoc_id = SCTP_ALL_ASSOC;
    head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    head.srs_number_streams = 1;
    std::memcpy(req.data(), &head, sizeof head);
    std::memcpy(req.data() + sizeof head, &stream, sizeof stream);
    int rc = usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, req.data(), static_cast<socklen_t>(req.size()));
    it = resets_waiting.erase(it);
    if (rc < 0) {
      resetting.erase(stream);
      events.push_back(SctpOutgoingStreamReset{stream, false});
    }
  }
}

void SctpAssociation::Impl::End(base::Error reason) {
  if (state == State::kClosed) return;
  state = State::kClosed;
  queue.clear();
  buffered.clear();
  resetting.clear();
  resets_waiting.clear();
  events.push_back(SctpClosed{std::move(reason)});
}

base::Result<std::unique_ptr<SctpAssociation>> SctpAssociation::Create(const SctpOptions& options, PacketSink sink) {
  if (options.local_port == 0 || options.remote_port == 0) return base::Fail(base::NewError("SCTP port 0"));
  if (options.streams == 0) return base::Fail(base::NewError("SCTP stream count 0"));
  if (options.max_receive_message_size == 0) return base::Fail(base::NewError("SCTP receive limit 0"));
  InitUsrsctp();

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->sink = std::move(sink);
  Registry& r = TheRegistry();
  impl->token = r.next_token.fetch_add(1);
  {
    std::lock_guard lock(r.mu);
    r.boxes[impl->token] = &impl->outbox;
    impl->in_registry = true;
  }
  usrsctp_register_address(TokenAddress(impl->token));
  impl->address_registered = true;

  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!impl->sock) return base::Fail(ErrnoError("creating the SCTP socket", errno));
  if (auto err = impl->Setup()) return base::Fail(err);
  return std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(impl)));
}

SctpAssociation::SctpAssociation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SctpAssociation::~SctpAssociation() = default;

base::Error SctpAssociation::Start(base::MonoTime now) {
  Impl& s = *impl_;
  if (s.state != Impl::State::kIdle) return base::NewError("SCTP association already started");
  auto drive = s.Drive();
  DriveTimers(now);
  s.next_tick = now + kTick;
  sockaddr_conn remote = ConnAddress(s.token, s.options.remote_port);
  if (usrsctp_connect(s.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && !InProgress(errno)) {
    auto err = ErrnoError(fmt::format("connecting to SCTP port {}", s.options.remote_port), errno);
    s.End(err);
    return err;
  }
  s.state = Impl::State::kConnecting;
  std::deque<std::vector<std::uint8_t>> early;
  early.swap(s.early_input);
  for (auto& p : early) usrsctp_conninput(TokenAddress(s.token), p.data(), p.size(), 0);
  s.Finish({});
  return {};
}

void SctpAssociation::HandleInput(std::span<const std::uint8_t> packet) {
  Impl& s = *impl_;
  if (!s.sock || s.state == Impl::State::kClosed || packet.empty()) return;
  if (s.state == Impl::State::kIdle) {
    if (s.early_input.size() < kMaxEarlyPackets) s.early_input.emplace_back(packet.begin(), packet.end());
    return;
  }
  auto before = s.buffered;
  auto drive = s.Drive();
  usrsctp_conninput(TokenAddress(s.token), packet.data(), packet.size(), 0);
  s.Finish(before);
}

std::optional<base::MonoTime> SctpAssociation::NextTimeout() const {
  if (impl_->state == Impl::State::kClosed || impl_->state == Impl::State::kIdle) return std::nullopt;
  return impl_->next_tick;
}

void SctpAssociation::HandleTimeout(base::MonoTime now) {
  Impl& s = *impl_;
  if (s.state == Impl::State::kClosed || s.state == Impl::State::kIdle) return;
  auto before = s.buffered;
  auto drive = s.Drive();
  DriveTimers(now);
  s.next_tick = now + kTick;
  s.Finish(before);
  s.PaceSendBuffer(now);
}

base::Error SctpAssociation::Send(const SctpSendOptions& options, std::span<const std::uint8_t> data) {
  return Send(options, std::vector<std::uint8_t>(), data);
}

base::Error SctpAssociation::SendBuffer(const SctpSendOptions& options, std::vector<std::uint8_t>&& data) {
  std::vector<std::uint8_t> owned = std::move(data);
  const std::span<const std::uint8_t> view(owned);
  return Send(options, std::move(owned), view);
}

std::vector<std::uint8_t> SctpAssociation::SpareBuffer() { return impl_->spare_messages.Take(); }

// data is owned's bytes, or the caller's when owned is empty: then what usrsctp
// does not take at once is copied into a buffer of the queue's own.
base::Error SctpAssociation::Send(const SctpSendOptions& options, std::vector<std::uint8_t>&& owned,
                                  std::span<const std::uint8_t> data) {
  Impl& s = *impl_;
  if (s.state == Impl::State::kClosed) return base::NewError("SCTP association closed");
  if (s.state != Impl::State::kConnected) return base::NewError("SCTP association not connected yet");
  if (data.empty()) return base::NewError("empty SCTP message");
  if (options.stream >= s.out_streams) {
    return base::NewError(fmt::format("SCTP stream {} out of range ({} streams)", options.stream, s.out_streams));
  }
  if (s.resetting.contains(options.stream)) {
    return base::NewError(fmt::format("SCTP stream {} is being reset", options.stream));
  }
  if (options.max_retransmits && options.max_lifetime) {
    return base::NewError("SCTP message with both a retransmission and a lifetime limit");
  }
  if (s.options.remote_max_message_size != 0 && data.size() > s.options.remote_max_message_size) {
    return base::NewError(fmt::format("message of {} bytes is longer than the peer accepts ({} bytes)", data.size(),
                                      s.options.remote_max_message_size));
  }
  auto before = s.buffered;
  auto drive = s.Drive();
  std::size_t offset = 0;
  if (s.queue.empty()) {
    // Nothing waits before it: usrsctp takes what it can straight from the
    // caller's bytes.
    base::Result<std::size_t> taken = s.Give(options, data, 0, false);
    if (!taken) {
      // Refused for good: dropped, as it is when it waited first.
      s.Spend(std::move(owned));
      s.Finish(before);
      return taken.error();
    }
    offset = *taken;
  }
  const bool begun = offset > 0;
  if (offset == data.size()) {
    s.Spend(std::move(owned));
  } else {
    if (owned.empty()) {
      // Only what usrsctp left is copied, from the start of the queue's buffer.
      owned = SpareBuffer();
      owned.assign(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end());
      data = owned;
      offset = 0;
    }
    const std::size_t waiting = data.size() - offset;
    s.queue.push_back(Impl::Pending{options, std::move(owned), offset, begun});
    s.buffered[options.stream] += waiting;
  }
  s.Finish(before);
  return {};
}

std::size_t SctpAssociation::BufferedAmount(std::uint16_t stream) const {
  auto it = impl_->buffered.find(stream);
  return it == impl_->buffered.end() ? 0 : it->second;
}

base::Error SctpAssociation::ResetStream(std::uint16_t stream) {
  Impl& s = *impl_;
  if (s.state != Impl::State::kConnected) return base::NewError("SCTP association not connected");
  if (stream >= s.out_streams) return base::NewError(fmt::format("SCTP stream {} out of range", stream));
  if (s.resetting.contains(stream)) return {};
  s.resetting.insert(stream);
  s.resets_waiting.insert(stream);
  auto before = s.buffered;
  auto drive = s.Drive();
  s.Finish(before);
  return {};
}

void SctpAssociation::Close() { impl_->Teardown(true); }

std::optional<SctpEvent> SctpAssociation::PollEvent() { return base::PopFront(impl_->events); }

bool SctpAssociation::connected() const { return impl_->state == Impl::State::kConnected; }
bool SctpAssociation::closed() const { return impl_->state == Impl::State::kClosed; }
std::uint64_t SctpAssociation::dropped_messages() const { return impl_->dropped; }
std::size_t SctpAssociation::send_buffer() const { return impl_->send_buffer; }

SctpDrain SctpAssociation::Drain(base::MonoTime now) {
  Impl& s = *impl_;
  const bool up = s.sock && s.state == Impl::State::kConnected;
  // Nothing handed over since everything was acknowledged: no need to ask.
  if (up && s.given != s.acked) {
    sctpSockstat ss{};
    socklen_t len = sizeof ss;
    if (usrsctp_getsockopt(s.sock, IPPROTO_SCTP, kSctpGetSndbufUse, &ss, &len) == 0) {
      s.acked = s.given - std::min<std::uint64_t>(ss.ss_total_sndbuf, s.given - s.acked);
    }
  } else if (!up) {
    s.acked = s.given;  // what was not acknowledged is not waiting any more
  }
  s.drain_waiting = 0;
  if (up) {
    for (const auto& [stream, bytes] : s.buffered) s.drain_waiting += bytes;
    s.drain_waiting += static_cast<std::size_t>(s.given - s.acked);
  }
  if (s.srtt_ms > 0) s.drain_rtt_ms = s.drain_rtt_ms == 0 ? s.srtt_ms : std::min(s.drain_rtt_ms, s.srtt_ms);
  s.drain_clock.Look(now, s.acked, s.drain_waiting, std::chrono::milliseconds(s.drain_rtt_ms));
  return {s.acked, s.drain_waiting, s.drain_clock.Busy(), s.drain_clock.Carried()};
}

std::optional<base::Duration> SctpAssociation::RoundTrip() const {
  if (!impl_->sock || impl_->state != Impl::State::kConnected || impl_->srtt_ms == 0) return std::nullopt;
  return std::chrono::milliseconds(impl_->srtt_ms);
}

}  // namespace fernlight::webrtc
