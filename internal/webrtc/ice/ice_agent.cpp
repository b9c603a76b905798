#include "internal/webrtc/ice/ice_agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/pop_front.h"

namespace fernlight::webrtc {

namespace {

using base::Fail;
using base::MonoTime;
using base::NewError;
using base::Result;

std::string RandomIceChars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, 'A');
  std::vector<unsigned char> r(n);
  base::SecureRandom(r.data(), r.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = kChars[r[i] & 63];
  return out;
}

bool SameFamily(const Endpoint& a, const Endpoint& b) { return a.address().is_v4() == b.address().is_v4(); }

// Comprehension-required attributes a Binding request may carry.
constexpr std::uint16_t kKnownRequestAttributes[] = {
    stun::attr::kUsername,
    stun::attr::kPriority,
    stun::attr::kUseCandidate,
    stun::attr::kMessageIntegrity,
    stun::attr::kMessageIntegritySha256,
    stun::attr::kXorMappedAddress,
    stun::attr::kUserhash,
};

}  // namespace

std::string_view IceStateName(IceState s) {
  switch (s) {
    case IceState::kNew: return "new";
    case IceState::kChecking: return "checking";
    case IceState::kConnected: return "connected";
    case IceState::kCompleted: return "completed";
    case IceState::kDisconnected: return "disconnected";
    case IceState::kFailed: return "failed";
    case IceState::kClosed: return "closed";
  }
  return "new";
}

IceCredentials NewIceCredentials() { return {RandomIceChars(8), RandomIceChars(24)}; }

IceAgent::IceAgent(IceConfig config) : config_(std::move(config)), role_(config_.role) {
  if (config_.local.ufrag.empty() || config_.local.pwd.empty()) config_.local = NewIceCredentials();
  if (config_.tie_breaker) {
    tie_breaker_ = *config_.tie_breaker;
  } else {
    base::SecureRandom(&tie_breaker_, sizeof tie_breaker_);
  }
  config_.max_transmissions = std::max(config_.max_transmissions, 1);
}

void IceAgent::SetRemoteCredentials(std::string ufrag, std::string pwd, MonoTime now) {
  remote_ = IceCredentials{std::move(ufrag), std::move(pwd)};
  UpdateState(now);
}

std::uint16_t IceAgent::NextLocalPreference(CandidateType type) {
  // Earlier bases first; the shell registers them in the order it prefers.
  const std::uint16_t index = type == CandidateType::kRelay ? relay_bases_++ : host_bases_++;
  return static_cast<std::uint16_t>(std::max(1, 65535 - 256 * static_cast<int>(index)));
}

Result<void> IceAgent::AddBase(BaseId id, const Endpoint& local, CandidateType type, std::optional<Endpoint> related,
                               MonoTime now, std::uint16_t local_preference) {
  if (closed_) return Fail(NewError("ICE agent closed"));
  if (FindBase(id)) return Fail(NewError(fmt::format("ICE base {} registered twice", id)));
  if (type != CandidateType::kHost && type != CandidateType::kRelay) {
    return Fail(NewError(fmt::format("ICE base of type {}: only host and relay bases exist", CandidateTypeName(type))));
  }
  if (local.address().is_unspecified() || local.port() == 0) {
    return Fail(NewError(fmt::format("ICE base {} without a concrete address", id)));
  }
  LocalBase b{id, local, type, local_preference ? local_preference : NextLocalPreference(type), {}, {}};
  Candidate& c = b.candidate;
  c.foundation = ComputeFoundation(type, local.address(), related ? std::optional(related->address()) : std::nullopt,
                                   IceTransport::kUdp);
  c.component = config_.component;
  c.priority = CandidatePriority(type, b.local_preference, config_.component);
  c.address = local.address();
  c.port = local.port();
  c.type = type;
  if (type == CandidateType::kRelay && related) {
    c.related_address = related->address();
    c.related_port = related->port();
  }
  bases_.push_back(b);
  Emit(IceLocalCandidateEvent{c});
  if (type == CandidateType::kHost) {
    for (const Endpoint& server : config_.stun_servers) {
      if (SameFamily(server, local)) StartServerBinding(id, server, now);
    }
  }
  for (const RemoteCandidate& r : remotes_) PairWith(bases_.back(), r);
  UpdateState(now);
  return {};
}

void IceAgent::StartServerBinding(BaseId base, const Endpoint& server, MonoTime now) {
  stun::Message req(stun::Method::kBinding, stun::Class::kRequest, stun::NewTransactionId());
  Transaction t{TxKind::kServerBinding, base, server, stun::Encode(req, std::nullopt, true)};
  t.rto = config_.rto;
  auto [it, _] = transactions_.emplace(req.transaction_id, std::move(t));
  SendTransaction(it->first, it->second, now);
}

void IceAgent::AddStunServer(const Endpoint& server, MonoTime now) {
  if (closed_ || gathering_done_) return;
  config_.stun_servers.push_back(server);
  for (const LocalBase& b : bases_) {
    if (b.type == CandidateType::kHost && SameFamily(server, b.local)) StartServerBinding(b.id, server, now);
  }
}

void IceAgent::EndOfBases(MonoTime now) {
  end_of_bases_ = true;
  MaybeGatheringDone();
  UpdateState(now);
}

Result<void> IceAgent::AddRemoteCandidate(const Candidate& c, MonoTime now) {
  if (closed_) return Fail(NewError("ICE agent closed"));
  if (c.component != config_.component || c.transport != IceTransport::kUdp || !c.Resolved() || c.port == 0) {
    return {};
  }
  const Endpoint ep = c.Endpoint();
  if (RemoteCandidate* known = FindRemote(ep)) {
    // A peer-reflexive guess is replaced by what the peer signals for that address.
    if (known->candidate.type == CandidateType::kPeerReflexive && c.type != CandidateType::kPeerReflexive) {
      known->candidate = c;
      for (Pair& p : pairs_) {
        if (p.remote != ep) continue;
        p.remote_priority = c.priority;
        const LocalBase* b = FindBase(p.base);
        p.foundation = b->candidate.foundation + ":" + c.foundation;
      }
      RecomputePriorities();
    }
    return {};
  }
  if (remotes_.size() >= config_.max_remote_candidates) {
    return Fail(NewError(fmt::format("more than {} remote ICE candidates", config_.max_remote_candidates)));
  }
  remotes_.push_back({c});
  for (const LocalBase& b : bases_) PairWith(b, remotes_.back());
  UpdateState(now);
  return {};
}

void IceAgent::AddRemoteEndOfCandidates(MonoTime now) {
  remote_end_of_candidates_ = true;
  UpdateState(now);
}

const IceAgent::LocalBase* IceAgent::FindBase(BaseId id) const {
  for (const LocalBase& b : bases_) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

IceAgent::RemoteCandidate* IceAgent::FindRemote(const Endpoint& ep) {
  for (RemoteCandidate& r : remotes_) {
    if (r.candidate.Endpoint() == ep) return &r;
  }
  return nullptr;
}

std::optional<std::size_t> IceAgent::FindPair(BaseId base, const Endpoint& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].base == base && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::PairWith(const LocalBase& b, const RemoteCandidate& r) {
  const Endpoint remote = r.candidate.Endpoint();
  if (!SameFamily(b.local, remote)) return std::nullopt;
  if (auto i = FindPair(b.id, remote)) return i;
  if (pairs_.size() >= config_.max_pairs) return std::nullopt;
  Pair p{b.id, remote, b.candidate.foundation + ":" + r.candidate.foundation};
  p.local_priority = b.candidate.priority;
  p.remote_priority = r.candidate.priority;
  p.priority = role_ == IceRole::kControlling ? PairPriority(p.local_priority, p.remote_priority)
                                              : PairPriority(p.remote_priority, p.local_priority);
  // One pair of each foundation is checked first; the rest wait for it.
  const bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
    return q.foundation == p.foundation && (q.state == PairState::kWaiting || q.state == PairState::kInProgress);
  });
  p.state = busy ? PairState::kFrozen : PairState::kWaiting;
  pairs_.push_back(std::move(p));
  return pairs_.size() - 1;
}

void IceAgent::RecomputePriorities() {
  for (Pair& p : pairs_) {
    p.priority = role_ == IceRole::kControlling ? PairPriority(p.local_priority, p.remote_priority)
                                                : PairPriority(p.remote_priority, p.local_priority);
  }
}

void IceAgent::Transmit(BaseId base, const Endpoint& to, Bytes data, MonoTime now) {
  if (selected_ && pairs_[*selected_].base == base && pairs_[*selected_].remote == to) last_sent_ = now;
  transmits_.push_back({base, to, std::move(data)});
}

Bytes IceAgent::BuildCheck(const Pair& p, const stun::TransactionId& id, bool use_candidate) const {
  stun::Message m(stun::Method::kBinding, stun::Class::kRequest, id);
  m.AddString(stun::attr::kUsername, remote_->ufrag + ":" + config_.local.ufrag);
  const LocalBase* b = FindBase(p.base);
  m.AddUint32(stun::attr::kPriority,
              CandidatePriority(CandidateType::kPeerReflexive, b ? b->local_preference : 0, config_.component));
  m.AddUint64(role_ == IceRole::kControlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, tie_breaker_);
  if (use_candidate) m.AddFlag(stun::attr::kUseCandidate);
  const Bytes key = stun::ShortTermKey(remote_->pwd);
  return stun::Encode(m, ByteView(key), true);
}

void IceAgent::SendTransaction(const stun::TransactionId&, Transaction& t, MonoTime now) {
  ++t.transmissions;
  Transmit(t.base, t.to, t.request, now);
  if (t.retransmit && t.transmissions < config_.max_transmissions) {
    t.next = now + t.rto;
    t.rto = std::min(t.rto * 2, config_.max_rto);
  } else {
    if (t.retransmit) t.deadline = now + config_.last_wait;
    t.retransmit = false;
  }
}

void IceAgent::StartCheck(std::size_t i, MonoTime now) {
  Pair& p = pairs_[i];
  const bool use_candidate = role_ == IceRole::kControlling && p.nominating;
  const stun::TransactionId id = stun::NewTransactionId();
  Transaction t{TxKind::kCheck, p.base, p.remote, BuildCheck(p, id, use_candidate)};
  t.rto = config_.rto;
  t.pair = i;
  t.use_candidate = use_candidate;
  t.sent_controlling = role_ == IceRole::kControlling;
  if (p.state != PairState::kSucceeded) p.state = PairState::kInProgress;
  p.check = id;
  if (!checking_since_) checking_since_ = now;
  auto [it, _] = transactions_.emplace(id, std::move(t));
  SendTransaction(it->first, it->second, now);
}

void IceAgent::Enqueue(std::size_t pair) {
  for (const Triggered& t : triggered_) {
    if (t.pair == pair) return;
  }
  triggered_.push_back({pair});
}

base::Duration IceAgent::ConsentDelay() {
  std::uint16_t r = 0;
  base::SecureRandom(&r, sizeof r);
  // 0.8 .. 1.2 times the interval, so that consent checks of many agents spread out.
  const double f = 0.8 + 0.4 * (static_cast<double>(r) / 65535.0);
  return std::chrono::duration_cast<base::Duration>(config_.consent_interval * f);
}

void IceAgent::HandleDatagram(BaseId base, const Endpoint& from, ByteView data, MonoTime now) {
  if (closed_ || data.empty() || !FindBase(base)) return;
  NoteReceived(base, from, now);
  if (data[0] < 4) {
    HandleStun(base, from, data, now);
  } else if (!failed_ && FindPair(base, from)) {
    Emit(IceDataEvent{base, from, Bytes(data.begin(), data.end())});
  }
  UpdateState(now);
}

void IceAgent::NoteReceived(BaseId base, const Endpoint& from, MonoTime now) {
  if (selected_ && pairs_[*selected_].base == base && pairs_[*selected_].remote == from) last_received_ = now;
}

void IceAgent::HandleStun(BaseId base, const Endpoint& from, ByteView data, MonoTime now) {
  auto m = stun::Decode(data);
  if (!m || m->method != static_cast<std::uint16_t>(stun::Method::kBinding)) return;
  switch (m->cls) {
    case stun::Class::kRequest: HandleRequest(base, from, data, *m, now); break;
    case stun::Class::kSuccess:
    case stun::Class::kError: HandleResponse(base, from, data, *m, now); break;
    case stun::Class::kIndication: break;  // a keep-alive: being received is all it does
  }
}

void IceAgent::SendError(BaseId base, const Endpoint& to, const stun::Message& req, int code,
                         std::span<const std::uint16_t> unknown) {
  stun::Message r(stun::Method::kBinding, stun::Class::kError, req.transaction_id);
  r.AddErrorCode(code);
  if (!unknown.empty()) r.AddUnknownAttributes(unknown);
  // Only answers to requests that passed authentication carry our integrity.
  const bool signed_ = code == 487;
  const Bytes key = stun::ShortTermKey(config_.local.pwd);
  transmits_.push_back(
      {base, to, signed_ ? stun::Encode(r, ByteView(key), true) : stun::Encode(r, std::nullopt, true)});
}

void IceAgent::HandleRequest(BaseId base, const Endpoint& from, ByteView raw, const stun::Message& m, MonoTime now) {
  if (failed_) return;
  if (auto unknown = m.UnknownRequired(kKnownRequestAttributes); !unknown.empty()) {
    SendError(base, from, m, 420, unknown);
    return;
  }
  auto username = m.GetString(stun::attr::kUsername);
  if (!m.has_integrity || !username) {
    SendError(base, from, m, 400);
    return;
  }
  const auto colon = username->find(':');
  if (colon == std::string::npos || username->substr(0, colon) != config_.local.ufrag ||
      (remote_ && username->substr(colon + 1) != remote_->ufrag)) {
    SendError(base, from, m, 401);
    return;
  }
  if (!stun::CheckIntegrity(raw, stun::ShortTermKey(config_.local.pwd))) {
    SendError(base, from, m, 401);
    return;
  }
  auto priority = m.GetUint32(stun::attr::kPriority);
  if (!priority || *priority == 0) {
    SendError(base, from, m, 400);
    return;
  }
  // Role conflicts: the larger tie-breaker takes the controlling role.
  if (role_ == IceRole::kControlled) {
    if (auto theirs = m.GetUint64(stun::attr::kIceControlled)) {
      if (tie_breaker_ >= *theirs) {
        SwitchRole(IceRole::kControlling);
      } else {
        SendError(base, from, m, 487);
        return;
      }
    }
  } else if (auto theirs = m.GetUint64(stun::attr::kIceControlling)) {
    if (tie_breaker_ >= *theirs) {
      SendError(base, from, m, 487);
      return;
    }
    SwitchRole(IceRole::kControlled);
  }

  stun::Message r(stun::Method::kBinding, stun::Class::kSuccess, m.transaction_id);
  r.AddXorAddress(stun::attr::kXorMappedAddress, from);
  const Bytes key = stun::ShortTermKey(config_.local.pwd);
  Transmit(base, from, stun::Encode(r, ByteView(key), true), now);
  if (!checking_since_) checking_since_ = now;

  // A check from an address we were not told of: a peer-reflexive candidate.
  RemoteCandidate* remote = FindRemote(from);
  if (!remote) {
    if (remotes_.size() >= config_.max_remote_candidates) return;
    Candidate c;
    c.foundation = fmt::format("prflx{}", ++prflx_count_);
    c.component = config_.component;
    c.priority = *priority;
    c.address = from.address();
    c.port = from.port();
    c.type = CandidateType::kPeerReflexive;
    remotes_.push_back({c});
    remote = &remotes_.back();
  }
  const LocalBase* b = FindBase(base);
  auto pi = PairWith(*b, *remote);
  if (!pi) return;
  Pair& p = pairs_[*pi];
  p.peer_checked = true;
  MaybeReportValid(*pi);
  switch (p.state) {
    case PairState::kSucceeded: break;
    case PairState::kInProgress:
      // The check under way stops retransmitting but may still be answered; a
      // triggered check goes out now.
      if (p.check) {
        if (auto it = transactions_.find(*p.check); it != transactions_.end()) {
          if (it->second.retransmit) it->second.deadline = now + config_.last_wait;
          it->second.retransmit = false;
          it->second.cancelled = true;
        }
        p.check.reset();
      }
      p.state = PairState::kWaiting;
      Enqueue(*pi);
      break;
    case PairState::kFrozen:
    case PairState::kWaiting:
    case PairState::kFailed:
      p.state = PairState::kWaiting;
      Enqueue(*pi);
      break;
  }
  // The peer has just reached us over this pair: its triggered check goes out now
  // rather than in the next pacing slot, which would hold the connection up by up
  // to Ta. The peer's own pacing bounds how often this happens.
  if (p.state == PairState::kWaiting) next_check_ = std::min(next_check_, now);
  if (role_ == IceRole::kControlled && m.Has(stun::attr::kUseCandidate)) {
    if (p.state == PairState::kSucceeded) {
      p.nominated = true;
      UpdateSelection(now);
    } else {
      p.nominate_on_success = true;
    }
  }
}

void IceAgent::HandleResponse(BaseId base, const Endpoint& from, ByteView raw, const stun::Message& m, MonoTime now) {
  auto it = transactions_.find(m.transaction_id);
  if (it == transactions_.end()) return;
  if (it->second.kind == TxKind::kServerBinding) {
    if (base != it->second.base || from != it->second.to) return;
    const Transaction t = std::move(it->second);
    transactions_.erase(it);
    if (m.cls == stun::Class::kSuccess) HandleServerResponse(t, m, now);
    MaybeGatheringDone();
    return;
  }
  if (!remote_ || !stun::CheckIntegrity(raw, stun::ShortTermKey(remote_->pwd))) return;
  const Transaction t = std::move(it->second);
  transactions_.erase(it);
  if (t.kind == TxKind::kConsent) {
    if (m.cls == stun::Class::kSuccess && selected_ && *selected_ == t.pair && base == t.base && from == t.to) {
      last_consent_ = now;
    }
    return;
  }
  Pair& p = pairs_[t.pair];
  const bool current = p.check && *p.check == m.transaction_id;
  if (current) p.check.reset();
  if (base != t.base || from != t.to) {
    // Not symmetric: the answer came from elsewhere.
    if (current || t.cancelled) PairFailed(t.pair, now);
    return;
  }
  if (m.cls == stun::Class::kSuccess) {
    if (!m.GetXorAddress(stun::attr::kXorMappedAddress)) return;
    CheckSucceeded(t.pair, t, now);
    return;
  }
  auto code = m.GetErrorCode();
  if (code && code->code == 487) {
    // We and the peer claimed the same role: take the other one and check again.
    const IceRole sent = t.sent_controlling ? IceRole::kControlling : IceRole::kControlled;
    if (role_ == sent) SwitchRole(sent == IceRole::kControlling ? IceRole::kControlled : IceRole::kControlling);
    if (p.state != PairState::kSucceeded) p.state = PairState::kWaiting;
    Enqueue(t.pair);
    return;
  }
  if (p.state != PairState::kSucceeded && (current || t.cancelled)) PairFailed(t.pair, now);
}

void IceAgent::HandleServerResponse(const Transaction& t, const stun::Message& m, MonoTime) {
  auto mapped = m.GetXorAddress(stun::attr::kXorMappedAddress);
  if (!mapped) mapped = m.GetAddress(stun::attr::kMappedAddress);
  if (!mapped) return;
  LocalBase* b = nullptr;
  for (LocalBase& x : bases_) {
    if (x.id == t.base) b = &x;
  }
  if (!b || *mapped == b->local) return;
  if (std::find(b->reflexive.begin(), b->reflexive.end(), *mapped) != b->reflexive.end()) return;
  b->reflexive.push_back(*mapped);
  Candidate c;
  c.foundation =
      ComputeFoundation(CandidateType::kServerReflexive, b->local.address(), t.to.address(), IceTransport::kUdp);
  c.component = config_.component;
  c.priority = CandidatePriority(CandidateType::kServerReflexive, b->local_preference, config_.component);
  c.address = mapped->address();
  c.port = mapped->port();
  c.type = CandidateType::kServerReflexive;
  c.related_address = b->local.address();
  c.related_port = b->local.port();
  Emit(IceLocalCandidateEvent{c});
}

void IceAgent::CheckSucceeded(std::size_t i, const Transaction& t, MonoTime now) {
  Pair& p = pairs_[i];
  p.state = PairState::kSucceeded;
  for (Pair& q : pairs_) {
    if (q.state == PairState::kFrozen && q.foundation == p.foundation) q.state = PairState::kWaiting;
  }
  if (role_ == IceRole::kControlled) {
    if (p.nominate_on_success) p.nominated = true;
  } else if (t.use_candidate && t.sent_controlling) {
    p.nominated = true;
    p.nominating = false;
  } else if (!std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& q) { return q.nominated || q.nominating; })) {
    // Controlling (tests, or after a role conflict): nominate the first pair that works.
    p.nominating = true;
    Enqueue(i);
  }
  UpdateSelection(now);
  MaybeReportValid(i);
}

void IceAgent::MaybeReportValid(std::size_t i) {
  const Pair& p = pairs_[i];
  if (selected_ || valid_reported_ || p.state != PairState::kSucceeded || !p.peer_checked) return;
  valid_reported_ = true;
  Emit(IceValidPairEvent{PairInfo(i)});
}

void IceAgent::PairFailed(std::size_t i, MonoTime) {
  Pair& p = pairs_[i];
  p.state = PairState::kFailed;
  p.check.reset();
  p.nominating = false;
}

void IceAgent::SwitchRole(IceRole role) {
  if (role_ == role) return;
  role_ = role;
  RecomputePriorities();
  for (Pair& p : pairs_) p.nominating = false;
  if (role_ == IceRole::kControlling) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].state == PairState::kSucceeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
    }
    if (best) {
      pairs_[*best].nominating = true;
      Enqueue(*best);
    }
  }
}

void IceAgent::UpdateSelection(MonoTime now) {
  if (failed_ || closed_) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    if (p.nominated && p.state == PairState::kSucceeded && (!best || p.priority > pairs_[*best].priority)) best = i;
  }
  if (!best || best == selected_) return;
  selected_ = best;
  last_received_ = now;
  last_consent_ = now;
  last_sent_ = now;
  next_consent_ = now + ConsentDelay();
  Emit(IceSelectedPairEvent{*SelectedPair()});
}

std::optional<IcePairInfo> IceAgent::SelectedPair() const {
  if (!selected_ || failed_ || closed_) return std::nullopt;
  return PairInfo(*selected_);
}

IcePairInfo IceAgent::PairInfo(std::size_t i) const {
  const Pair& p = pairs_[i];
  IcePairInfo info;
  info.base = p.base;
  if (const LocalBase* b = FindBase(p.base)) info.local = b->candidate;
  for (const RemoteCandidate& r : remotes_) {
    if (r.candidate.Endpoint() == p.remote) info.remote = r.candidate;
  }
  return info;
}

std::optional<std::size_t> IceAgent::BestValidPair() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    if (p.state == PairState::kSucceeded && p.peer_checked && (!best || p.priority > pairs_[*best].priority)) best = i;
  }
  return best;
}

bool IceAgent::ChecksPending() const {
  if (!triggered_.empty()) return true;
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
    return p.state == PairState::kFrozen || p.state == PairState::kWaiting || p.state == PairState::kInProgress;
  });
}

void IceAgent::MaybeGatheringDone() {
  if (!end_of_bases_ || gathering_done_) return;
  for (const auto& [id, t] : transactions_) {
    if (t.kind == TxKind::kServerBinding) return;
  }
  gathering_done_ = true;
  Emit(IceGatheringDoneEvent{});
}

void IceAgent::SendConsent(MonoTime now) {
  const Pair& p = pairs_[*selected_];
  const stun::TransactionId id = stun::NewTransactionId();
  Transaction t{TxKind::kConsent, p.base, p.remote, BuildCheck(p, id, false)};
  // Each consent check is sent once; the next one follows within seconds anyway.
  t.retransmit = false;
  t.deadline = now + config_.consent_timeout;
  t.pair = *selected_;
  t.sent_controlling = role_ == IceRole::kControlling;
  Transmit(t.base, t.to, t.request, now);
  transactions_.emplace(id, std::move(t));
}

void IceAgent::HandleTimeout(MonoTime now) {
  if (closed_ || failed_) return;
  // Retransmissions and transaction time-outs.
  std::vector<stun::TransactionId> due;
  for (const auto& [id, t] : transactions_) {
    if ((t.retransmit && now >= t.next) || (!t.retransmit && now >= t.deadline)) due.push_back(id);
  }
  for (const auto& id : due) {
    auto it = transactions_.find(id);
    if (it == transactions_.end()) continue;
    Transaction& t = it->second;
    if (t.retransmit) {
      SendTransaction(id, t, now);
      continue;
    }
    const Transaction done = std::move(t);
    transactions_.erase(it);
    if (done.kind == TxKind::kServerBinding) {
      MaybeGatheringDone();
    } else if (done.kind == TxKind::kCheck && !done.cancelled) {
      Pair& p = pairs_[done.pair];
      if (p.check && *p.check == id) {
        p.check.reset();
        if (p.state == PairState::kSucceeded) {
          p.nominating = false;  // a nomination that got no answer; another pair may get it
        } else {
          PairFailed(done.pair, now);
        }
      }
    }
  }

  // One new check every Ta: triggered checks first, then the best waiting pair, then
  // the best frozen pair of a foundation with nothing under way.
  if (remote_ && now >= next_check_) {
    std::optional<std::size_t> pick;
    while (!triggered_.empty() && !pick) {
      const std::size_t i = triggered_.front().pair;
      triggered_.pop_front();
      if (pairs_[i].state == PairState::kWaiting ||
          (pairs_[i].state == PairState::kSucceeded && pairs_[i].nominating)) {
        pick = i;
      }
    }
    if (!pick) {
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state == PairState::kWaiting && (!pick || pairs_[i].priority > pairs_[*pick].priority)) pick = i;
      }
    }
    if (!pick) {
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& p = pairs_[i];
        if (p.state != PairState::kFrozen) continue;
        const bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
          return q.foundation == p.foundation && (q.state == PairState::kWaiting || q.state == PairState::kInProgress);
        });
        if (!busy && (!pick || p.priority > pairs_[*pick].priority)) pick = i;
      }
    }
    if (pick) {
      StartCheck(*pick, now);
      next_check_ = now + config_.pacing;
    }
  }

  if (selected_) {
    if (now >= next_consent_) {
      SendConsent(now);
      next_consent_ = now + ConsentDelay();
    }
    if (now - last_sent_ >= config_.keepalive_interval) {
      const Pair& p = pairs_[*selected_];
      stun::Message ind(stun::Method::kBinding, stun::Class::kIndication, stun::NewTransactionId());
      Transmit(p.base, p.remote, stun::Encode(ind, std::nullopt, true), now);
    }
  }
  UpdateState(now);
}

std::optional<MonoTime> IceAgent::NextTimeout() const {
  if (closed_ || failed_) return std::nullopt;
  std::optional<MonoTime> t;
  auto at = [&](MonoTime x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& [id, tx] : transactions_) at(tx.retransmit ? tx.next : tx.deadline);
  if (remote_) {
    const bool work = !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
      return p.state == PairState::kWaiting || p.state == PairState::kFrozen;
    });
    if (work) at(next_check_);
  }
  if (selected_) {
    at(next_consent_);
    at(last_sent_ + config_.keepalive_interval);
    at(last_consent_ + config_.consent_timeout);
    at(last_received_ + config_.failed_timeout);
    if (state_ != IceState::kDisconnected) at(last_received_ + config_.disconnected_timeout);
  } else if (checking_since_) {
    at(*checking_since_ + config_.failed_timeout);
  }
  return t;
}

Result<IceAgent::Route> IceAgent::SendRoute(MonoTime now) {
  if (closed_) return Fail(NewError("ICE agent closed"));
  if (failed_) return Fail(NewError("no selected ICE candidate pair"));
  const std::optional<std::size_t> via = selected_ ? selected_ : BestValidPair();
  if (!via) return Fail(NewError("no selected ICE candidate pair"));
  const Pair& p = pairs_[*via];
  if (selected_ && via == selected_) last_sent_ = now;
  return Route{p.base, p.remote};
}

Result<void> IceAgent::Send(ByteView data, MonoTime now) {
  Result<Route> r = SendRoute(now);
  if (!r) return Fail(r.error());
  transmits_.push_back({r->base, r->to, Bytes(data.begin(), data.end())});
  return {};
}

Result<void> IceAgent::Send(Bytes&& data, MonoTime now) {
  Result<Route> r = SendRoute(now);
  if (!r) return Fail(r.error());
  transmits_.push_back({r->base, r->to, std::move(data)});
  return {};
}

void IceAgent::GiveUp() {
  failed_ = true;
  selected_.reset();
  transactions_.clear();
  triggered_.clear();
  SetState(IceState::kFailed);
}

void IceAgent::UpdateState(MonoTime now) {
  if (closed_) return SetState(IceState::kClosed);
  if (failed_) return SetState(IceState::kFailed);
  if (selected_) {
    if (now - last_consent_ >= config_.consent_timeout || now - last_received_ >= config_.failed_timeout) {
      return GiveUp();
    }
    if (now - last_received_ >= config_.disconnected_timeout) return SetState(IceState::kDisconnected);
    return SetState(remote_end_of_candidates_ && !ChecksPending() ? IceState::kCompleted : IceState::kConnected);
  }
  if (!checking_since_) return SetState(IceState::kNew);
  const bool all_failed = !pairs_.empty() && std::all_of(pairs_.begin(), pairs_.end(),
                                                         [](const Pair& p) { return p.state == PairState::kFailed; });
  const bool checks_out = std::any_of(transactions_.begin(), transactions_.end(),
                                      [](const auto& kv) { return kv.second.kind == TxKind::kCheck; });
  if ((all_failed && remote_end_of_candidates_ && !checks_out && triggered_.empty()) ||
      now - *checking_since_ >= config_.failed_timeout) {
    return GiveUp();
  }
  SetState(IceState::kChecking);
}

void IceAgent::SetState(IceState s) {
  if (s == state_) return;
  state_ = s;
  Emit(IceStateEvent{s});
}

void IceAgent::Close(MonoTime) {
  if (closed_) return;
  closed_ = true;
  selected_.reset();
  transactions_.clear();
  triggered_.clear();
  SetState(IceState::kClosed);
}

std::optional<IceTransmit> IceAgent::PollTransmit() { return base::PopFront(transmits_); }

std::optional<IceEvent> IceAgent::PollEvent() { return base::PopFront(events_); }

}  // namespace fernlight::webrtc
