#include "internal/webrtc/ice/turn_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/pop_front.h"
#include "internal/webrtc/ice/stun_message.h"
#include "internal/webrtc/ice/turn_stream_framer.h"

namespace fernlight::webrtc {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kProtocolUdp = 17;
// What a server grants when a success lacks LIFETIME, and the most we believe.
constexpr std::uint32_t kDefaultLifetime = 600;
constexpr std::uint32_t kMaxLifetime = 3600;
// A server that answers 438 again and again is not going anywhere.
constexpr int kMaxStaleNonceRetries = 3;
// A Send indication with an IPv6 peer address must fit a STUN message's 16-bit length.
constexpr std::size_t kMaxSendData = 65500;

enum class Kind { kAllocate, kRefresh, kPermission, kChannelBind };

std::string_view MethodName(Kind k) {
  switch (k) {
    case Kind::kAllocate: return "Allocate";
    case Kind::kRefresh: return "Refresh";
    case Kind::kPermission: return "CreatePermission";
    case Kind::kChannelBind: return "ChannelBind";
  }
  return "?";
}

std::string PeerText(const udp::endpoint& ep) {
  if (ep.port() == 0) return ep.address().to_string();
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct Transaction {
  Kind kind = Kind::kAllocate;
  udp::endpoint peer;          // permission (port 0) or channel peer
  std::uint16_t channel = 0;   // ChannelBind
  std::uint32_t lifetime = 0;  // Refresh; 0 releases the allocation
  std::uint16_t method = 0;
  bool authenticated = false;
  Bytes wire;
  int sends = 0;
  base::MonoTime next{};  // the next retransmission, or the time-out
  int stale_retries = 0;
};

struct Permission {
  bool in_flight = false;
  bool installed = false;
  std::optional<base::MonoTime> refresh_at;  // nullopt: send once allocated
};

struct Channel {
  std::uint16_t number = 0;
  bool in_flight = false;
  bool bound = false;
  std::optional<base::MonoTime> refresh_at;
};

}  // namespace

struct TurnClient::Impl {
  explicit Impl(TurnClientOptions o)
      : options(std::move(o)),
        stream(options.transport != IceServerTransport::kUdp),
        framer(TurnStreamFramer::kDefaultMaxMessage, [this](std::uint16_t ch) { return channel_peers.contains(ch); }) {}

  TurnClientOptions options;
  bool stream;
  TurnStreamFramer framer;
  State state = State::kNew;

  std::optional<Bytes> key;
  std::string realm;
  std::string nonce;

  std::map<stun::TransactionId, Transaction> pending;
  std::deque<Bytes> out;
  std::deque<TurnEvent> events;

  std::uint32_t lifetime = 0;
  std::optional<base::MonoTime> refresh_at;
  bool refresh_in_flight = false;

  std::map<address, Permission> permissions;
  std::map<udp::endpoint, Channel> channels;
  std::map<std::uint16_t, udp::endpoint> channel_peers;
  std::uint16_t next_channel = stun::kMinChannel;

  // ---- sending requests

  // The request's attributes are written afresh for every transaction id: IPv6
  // XOR addresses depend on it.
  stun::Message Build(const Transaction& tx, const stun::TransactionId& id) const {
    stun::Message m;
    m.cls = stun::Class::kRequest;
    m.transaction_id = id;
    switch (tx.kind) {
      case Kind::kAllocate:
        m.method = static_cast<std::uint16_t>(stun::Method::kAllocate);
        m.AddRequestedTransport(kProtocolUdp);
        break;
      case Kind::kRefresh:
        m.method = static_cast<std::uint16_t>(stun::Method::kRefresh);
        m.AddUint32(stun::attr::kLifetime, tx.lifetime);
        break;
      case Kind::kPermission:
        m.method = static_cast<std::uint16_t>(stun::Method::kCreatePermission);
        m.AddXorAddress(stun::attr::kXorPeerAddress, tx.peer);
        break;
      case Kind::kChannelBind:
        m.method = static_cast<std::uint16_t>(stun::Method::kChannelBind);
        m.AddChannelNumber(tx.channel);
        m.AddXorAddress(stun::attr::kXorPeerAddress, tx.peer);
        break;
    }
    if (key) {
      m.AddString(stun::attr::kUsername, options.username);
      m.AddString(stun::attr::kRealm, realm);
      m.AddString(stun::attr::kNonce, nonce);
    }
    return m;
  }

  void Send(Transaction tx, base::MonoTime now) {
    const stun::TransactionId id = stun::NewTransactionId();
    const stun::Message m = Build(tx, id);
    tx.method = m.method;
    tx.authenticated = key.has_value();
    tx.wire = key ? stun::Encode(m, stun::ByteView(*key)) : stun::Encode(m);
    tx.sends = 1;
    tx.next = now + (stream ? kTransactionTimeout : kInitialRto);
    out.push_back(tx.wire);
    pending[id] = std::move(tx);
  }

  void SendAllocate(base::MonoTime now) { Send(Transaction{.kind = Kind::kAllocate}, now); }

  void SendRefresh(std::uint32_t seconds, base::MonoTime now) {
    refresh_in_flight = true;
    Send(Transaction{.kind = Kind::kRefresh, .lifetime = seconds}, now);
  }

  void SendPermission(const address& ip, Permission& p, base::MonoTime now) {
    p.in_flight = true;
    Send(Transaction{.kind = Kind::kPermission, .peer = udp::endpoint(ip, 0)}, now);
  }

  void SendChannelBind(const udp::endpoint& peer, Channel& c, base::MonoTime now) {
    c.in_flight = true;
    Send(Transaction{.kind = Kind::kChannelBind, .peer = peer, .channel = c.number}, now);
  }

  // ---- outcomes

  void Fail(base::Error reason) {
    if (state == State::kFailed || state == State::kClosed) return;
    state = State::kFailed;
    pending.clear();
    refresh_at.reset();
    events.push_back(TurnFailed{std::move(reason)});
  }

  void Closed() {
    state = State::kClosed;
    pending.clear();
    refresh_at.reset();
    events.push_back(TurnClosed{});
  }

  void ScheduleRefresh(std::uint32_t seconds, base::MonoTime now) {
    lifetime = std::min(seconds, kMaxLifetime);
    const std::uint32_t after = std::max(lifetime > 60 ? lifetime - 60 : 0, lifetime / 2);
    refresh_at = now + std::chrono::seconds(std::max<std::uint32_t>(after, 1));
  }

  void PeerFailed(const Transaction& tx, base::Error reason, base::MonoTime now) {
    if (tx.kind == Kind::kPermission) {
      if (auto it = permissions.find(tx.peer.address()); it != permissions.end()) {
        it->second.in_flight = false;
        it->second.installed = false;
        it->second.refresh_at = now + kPermissionRefresh;
      }
    } else if (auto it = channels.find(tx.peer); it != channels.end()) {
      it->second.in_flight = false;
      it->second.bound = false;
      it->second.refresh_at = now + kChannelRefresh;
    }
    events.push_back(TurnPeerFailed{tx.peer, std::move(reason)});
  }

  void Settle(const Transaction& tx, base::Error reason, base::MonoTime now) {
    switch (tx.kind) {
      case Kind::kAllocate: Fail(std::move(reason)); return;
      case Kind::kRefresh:
        refresh_in_flight = false;
        if ((tx.kind == Kind::kRefresh && tx.lifetime == 0)) {
          Closed();
        } else {
          Fail(std::move(reason));
        }
        return;
      case Kind::kPermission:
      case Kind::kChannelBind: PeerFailed(tx, std::move(reason), now); return;
    }
  }

  std::string Subject(const Transaction& tx) const {
    if (tx.kind == Kind::kPermission || tx.kind == Kind::kChannelBind) {
      return fmt::format("TURN {} for {}", MethodName(tx.kind), PeerText(tx.peer));
    }
    return fmt::format("TURN {}", MethodName(tx.kind));
  }

  void OnTimeout(const stun::TransactionId& id, base::MonoTime now) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Transaction& tx = it->second;
    if (!stream && tx.sends < kMaxSends) {
      // RFC 8489: the wait doubles after each send; after the last it is 16 RTO.
      ++tx.sends;
      tx.next = now + (tx.sends == kMaxSends ? kInitialRto * 16 : kInitialRto * (1 << (tx.sends - 1)));
      out.push_back(tx.wire);
      return;
    }
    Transaction done = std::move(tx);
    pending.erase(it);
    Settle(done, base::NewError(fmt::format("{}: no answer from the TURN server", Subject(done))), now);
  }

  void OnAllocated(const stun::Message& m, base::MonoTime now) {
    auto relayed = m.GetXorAddress(stun::attr::kXorRelayedAddress);
    if (!relayed) {
      Fail(base::Wrap("TURN Allocate: bad success response", relayed.error()));
      return;
    }
    std::optional<udp::endpoint> mapped;
    if (auto got = m.GetXorAddress(stun::attr::kXorMappedAddress)) mapped = *got;
    std::uint32_t seconds = kDefaultLifetime;
    if (auto got = m.GetUint32(stun::attr::kLifetime)) {
      seconds = *got;
    } else if (!got.error().Is(stun::ErrMissingAttribute)) {
      Fail(base::Wrap("TURN Allocate: bad success response", got.error()));
      return;
    }
    if (seconds == 0) {
      Fail(base::NewError("TURN Allocate: the server granted a lifetime of 0"));
      return;
    }
    state = State::kAllocated;
    ScheduleRefresh(seconds, now);
    events.push_back(TurnAllocated{*relayed, mapped, seconds});
    // Permissions and channels asked for while the allocation was under way.
    for (auto& [ip, p] : permissions) {
      if (!p.in_flight) SendPermission(ip, p, now);
    }
    for (auto& [peer, c] : channels) {
      if (!c.in_flight) SendChannelBind(peer, c, now);
    }
  }

  void OnSuccess(const Transaction& tx, const stun::Message& m, base::MonoTime now) {
    switch (tx.kind) {
      case Kind::kAllocate: OnAllocated(m, now); return;
      case Kind::kRefresh: {
        refresh_in_flight = false;
        if ((tx.kind == Kind::kRefresh && tx.lifetime == 0)) {
          Closed();
          return;
        }
        std::uint32_t seconds = lifetime;
        if (auto got = m.GetUint32(stun::attr::kLifetime)) seconds = *got;
        if (seconds == 0) {
          Fail(base::NewError("TURN Refresh: the server ended the allocation"));
          return;
        }
        ScheduleRefresh(seconds, now);
        return;
      }
      case Kind::kPermission:
        if (auto it = permissions.find(tx.peer.address()); it != permissions.end()) {
          it->second.in_flight = false;
          it->second.installed = true;
          it->second.refresh_at = now + kPermissionRefresh;
        }
        return;
      case Kind::kChannelBind:
        if (auto it = channels.find(tx.peer); it != channels.end()) {
          it->second.in_flight = false;
          it->second.bound = true;
          it->second.refresh_at = now + kChannelRefresh;
        }
        return;
    }
  }

  void OnError(Transaction tx, const stun::Message& m, base::MonoTime now) {
    auto code = m.GetErrorCode();
    if (!code) {
      Settle(tx, base::Wrap(fmt::format("{}: bad error response", Subject(tx)), code.error()), now);
      return;
    }
    auto realm_attr = m.GetString(stun::attr::kRealm);
    auto nonce_attr = m.GetString(stun::attr::kNonce);
    if (code->code == 401 && !tx.authenticated && state == State::kAllocating) {
      if (!realm_attr || !nonce_attr) {
        Settle(tx, base::NewError(fmt::format("{}: 401 without REALM and NONCE", Subject(tx))), now);
        return;
      }
      if (options.username.empty()) {
        Settle(tx, base::NewError(fmt::format("{}: the server asks for credentials and none are set", Subject(tx))),
               now);
        return;
      }
      realm = *realm_attr;
      nonce = *nonce_attr;
      key = stun::LongTermKey(options.username, realm, options.password);
      Send(std::move(tx), now);
      return;
    }
    if (code->code == 438 && key && nonce_attr) {
      if (tx.stale_retries >= kMaxStaleNonceRetries) {
        Settle(tx, base::NewError(fmt::format("{}: 438 Stale Nonce again and again", Subject(tx))), now);
        return;
      }
      nonce = *nonce_attr;
      if (realm_attr && *realm_attr != realm) {
        realm = *realm_attr;
        key = stun::LongTermKey(options.username, realm, options.password);
      }
      ++tx.stale_retries;
      Send(std::move(tx), now);
      return;
    }
    std::string text = fmt::format("{} refused: {}", Subject(tx), code->code);
    if (!code->reason.empty()) text += " " + code->reason;
    if (code->code == 401) text += " (wrong user name or password)";
    Settle(tx, base::NewError(std::move(text)), now);
  }

  // ---- input

  void HandleStun(stun::ByteView raw, base::MonoTime now) {
    auto m = stun::Decode(raw);
    if (!m) return;
    if (m->cls == stun::Class::kIndication) {
      if (m->Is(stun::Method::kData, stun::Class::kIndication)) HandleDataIndication(*m);
      return;
    }
    if (m->cls != stun::Class::kSuccess && m->cls != stun::Class::kError) return;
    auto it = pending.find(m->transaction_id);
    if (it == pending.end() || it->second.method != m->method) return;
    if (it->second.authenticated && key) {
      // An answer that fails the check did not come from the server: wait for the real one.
      auto ok = stun::CheckIntegrity(raw, *key);
      if (!ok && (m->cls == stun::Class::kSuccess || !ok.error().Is(stun::ErrNoIntegrity))) return;
    }
    Transaction tx = std::move(it->second);
    pending.erase(it);
    if (m->cls == stun::Class::kSuccess) {
      OnSuccess(tx, *m, now);
    } else {
      OnError(std::move(tx), *m, now);
    }
  }

  void HandleDataIndication(const stun::Message& m) {
    if (state != State::kAllocated) return;
    auto peer = m.GetXorAddress(stun::attr::kXorPeerAddress);
    auto data = m.GetData();
    if (!peer || !data) return;
    events.push_back(TurnDataFromPeer{*peer, std::move(*data)});
  }

  void HandleChannelData(stun::ByteView raw) {
    if (state != State::kAllocated) return;
    auto cd = stun::DecodeChannelData(raw);
    if (!cd) return;
    auto it = channel_peers.find(cd->channel);
    if (it == channel_peers.end()) return;
    events.push_back(TurnDataFromPeer{it->second, std::move(cd->data)});
  }

  void HandleMessage(stun::ByteView raw, base::MonoTime now) {
    if (raw.empty()) return;
    if (raw[0] < 0x04) {
      HandleStun(raw, now);
    } else if (raw[0] >= 0x40 && raw[0] <= 0x4F) {
      HandleChannelData(raw);
    }
  }
};

TurnClient::TurnClient(TurnClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TurnClient::~TurnClient() = default;

void TurnClient::Start(base::MonoTime now) {
  if (impl_->state != State::kNew) return;
  impl_->state = State::kAllocating;
  impl_->SendAllocate(now);
}

void TurnClient::HandleInput(std::span<const std::uint8_t> bytes, base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state == State::kNew || d.state == State::kClosed || d.state == State::kFailed) return;
  if (!d.stream) {
    d.HandleMessage(bytes, now);
    return;
  }
  d.framer.Append(bytes);
  while (d.state != State::kClosed && d.state != State::kFailed) {
    auto frame = d.framer.Next();
    if (!frame) {
      d.Fail(frame.error());
      return;
    }
    if (!*frame) return;
    d.HandleMessage((*frame)->bytes, now);
  }
}

std::optional<base::MonoTime> TurnClient::NextTimeout() const {
  const Impl& d = *impl_;
  if (d.state != State::kAllocating && d.state != State::kAllocated && d.state != State::kClosing) {
    return std::nullopt;
  }
  std::optional<base::MonoTime> next;
  auto consider = [&](base::MonoTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, tx] : d.pending) consider(tx.next);
  if (d.state == State::kAllocated) {
    if (d.refresh_at && !d.refresh_in_flight) consider(*d.refresh_at);
    for (const auto& [ip, p] : d.permissions) {
      if (p.refresh_at && !p.in_flight) consider(*p.refresh_at);
    }
    for (const auto& [peer, c] : d.channels) {
      if (c.refresh_at && !c.in_flight) consider(*c.refresh_at);
    }
  }
  return next;
}

void TurnClient::HandleTimeout(base::MonoTime now) {
  Impl& d = *impl_;
  std::vector<stun::TransactionId> due;
  for (const auto& [id, tx] : d.pending) {
    if (tx.next <= now) due.push_back(id);
  }
  for (const auto& id : due) d.OnTimeout(id, now);
  if (d.state != State::kAllocated) return;
  if (d.refresh_at && !d.refresh_in_flight && *d.refresh_at <= now) d.SendRefresh(d.lifetime, now);
  for (auto& [ip, p] : d.permissions) {
    if (p.refresh_at && !p.in_flight && *p.refresh_at <= now) d.SendPermission(ip, p, now);
  }
  for (auto& [peer, c] : d.channels) {
    if (c.refresh_at && !c.in_flight && *c.refresh_at <= now) d.SendChannelBind(peer, c, now);
  }
}

void TurnClient::CreatePermission(const boost::asio::ip::address& peer, base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state == State::kClosing || d.state == State::kClosed || d.state == State::kFailed) return;
  auto [it, added] = d.permissions.try_emplace(peer);
  if (added && d.state == State::kAllocated) d.SendPermission(peer, it->second, now);
}

base::Result<void> TurnClient::BindChannel(const boost::asio::ip::udp::endpoint& peer, base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state == State::kClosing || d.state == State::kClosed || d.state == State::kFailed) {
    return base::Fail(base::NewError("TURN: the allocation is gone"));
  }
  if (peer.port() == 0) return base::Fail(base::NewError("TURN: a channel needs a peer port"));
  if (d.channels.contains(peer)) return {};
  if (d.next_channel > stun::kMaxChannel) return base::Fail(base::NewError("TURN: no channel numbers left"));
  CreatePermission(peer.address(), now);
  Channel& c = d.channels[peer];
  c.number = d.next_channel++;
  d.channel_peers[c.number] = peer;
  if (d.state == State::kAllocated) d.SendChannelBind(peer, c, now);
  return {};
}

base::Result<void> TurnClient::SendTo(const boost::asio::ip::udp::endpoint& peer, std::span<const std::uint8_t> data,
                                      base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state != State::kAllocated) return base::Fail(base::NewError("TURN: no allocation to send through"));
  if (data.size() > kMaxSendData) {
    return base::Fail(base::NewError(fmt::format("TURN: a datagram of {} bytes is too big to relay", data.size())));
  }
  if (!d.permissions.contains(peer.address())) CreatePermission(peer.address(), now);
  if (auto it = d.channels.find(peer); it != d.channels.end() && it->second.bound) {
    stun::ChannelData cd{it->second.number, Bytes(data.begin(), data.end())};
    d.out.push_back(stun::EncodeChannelData(cd, d.stream));
    return {};
  }
  stun::Message m(stun::Method::kSend, stun::Class::kIndication, stun::NewTransactionId());
  m.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  m.AddData(data);
  d.out.push_back(stun::Encode(m));
  return {};
}

void TurnClient::Close(base::MonoTime now) {
  Impl& d = *impl_;
  switch (d.state) {
    case State::kNew:
    case State::kAllocating: d.Closed(); return;
    case State::kAllocated:
      d.pending.clear();
      d.refresh_at.reset();
      d.state = State::kClosing;
      d.SendRefresh(0, now);
      return;
    case State::kClosing:
    case State::kClosed:
    case State::kFailed: return;
  }
}

std::optional<std::vector<std::uint8_t>> TurnClient::PollTransmit() { return base::PopFront(impl_->out); }

std::optional<TurnEvent> TurnClient::PollEvent() {
  // GCC 12 takes the optional mapped address in the TurnAllocated moved out here for
  // one that may be read uninitialized: its known false positive on moving a
  // std::optional (its bug 80635).
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  return base::PopFront(impl_->events);
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
}

TurnClient::State TurnClient::state() const { return impl_->state; }

bool TurnClient::HasPermission(const boost::asio::ip::address& peer) const {
  auto it = impl_->permissions.find(peer);
  return it != impl_->permissions.end() && it->second.installed;
}

bool TurnClient::ChannelBound(const boost::asio::ip::udp::endpoint& peer) const {
  auto it = impl_->channels.find(peer);
  return it != impl_->channels.end() && it->second.bound;
}

}  // namespace fernlight::webrtc
