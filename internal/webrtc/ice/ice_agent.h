// The ICE agent (RFC 8445 full agent with trickle, RFC 8838; consent freshness,
// RFC 7675), sans I/O. The shell registers "local bases" (a host UDP socket, or a
// TURN allocation's relayed address) and feeds in what arrives on them; the agent
// answers with datagrams to transmit, events, and the time it next wants a call.
//
// Not thread-safe: one owner (the peer connection's network thread) calls it.
// All time comes in through the `now` arguments.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/ice/ice_candidate.h"
#include "internal/webrtc/ice/stun_message.h"

namespace fernlight::webrtc {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class IceState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
// "new" "checking" "connected" "completed" "disconnected" "failed" "closed".
std::string_view IceStateName(IceState s);

enum class IceRole { kControlled, kControlling };

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};
// A fresh ufrag (8 ice-chars) and password (24 ice-chars) from OpenSSL's generator.
IceCredentials NewIceCredentials();

struct IceConfig {
  // The product only runs controlled; controlling exists for tests and role conflicts.
  IceRole role = IceRole::kControlled;
  IceCredentials local;                      // empty: NewIceCredentials()
  std::optional<std::uint64_t> tie_breaker;  // empty: random
  std::vector<Endpoint> stun_servers;        // for server-reflexive candidates
  int component = 1;

  base::Duration pacing = std::chrono::milliseconds(50);  // Ta
  // STUN transactions (checks and server bindings): first RTO, doubling up to the cap,
  // at most this many transmissions, then a last wait before the transaction fails.
  base::Duration rto = std::chrono::milliseconds(500);
  base::Duration max_rto = std::chrono::seconds(3);
  int max_transmissions = 7;                           // Rc
  base::Duration last_wait = std::chrono::seconds(8);  // Rm x RTO
  base::Duration keepalive_interval = std::chrono::seconds(2);
  base::Duration disconnected_timeout = std::chrono::seconds(10);
  base::Duration failed_timeout = std::chrono::seconds(30);
  base::Duration consent_interval = std::chrono::seconds(5);  // sent at 0.8..1.2 times this
  base::Duration consent_timeout = std::chrono::seconds(30);

  std::size_t max_remote_candidates = 100;
  std::size_t max_pairs = 100;
};

// A datagram to send from a base to an address.
struct IceTransmit {
  BaseId base = 0;
  Endpoint to;
  Bytes data;
};

// A new local candidate to signal to the peer.
struct IceLocalCandidateEvent {
  Candidate candidate;
};
// No more local candidates (after EndOfBases, once server bindings are done).
struct IceGatheringDoneEvent {};
struct IceStateEvent {
  IceState state;
};
struct IcePairInfo {
  BaseId base = 0;
  Candidate local;
  Candidate remote;
  friend bool operator==(const IcePairInfo&, const IcePairInfo&) = default;
};
struct IceSelectedPairEvent {
  IcePairInfo pair;
};
// The first pair whose check succeeded and on which the peer checked us (so it
// has our credentials, and its side of the pair), before any pair is selected:
// Send works over it from now on, so that what rides on ICE (DTLS) need not wait
// for the nomination.
struct IceValidPairEvent {
  IcePairInfo pair;
};
// A datagram that is not STUN from the peer on a checked pair (DTLS, SRTP, ...).
struct IceDataEvent {
  BaseId base = 0;
  Endpoint from;
  Bytes data;
};
using IceEvent = std::variant<IceLocalCandidateEvent, IceGatheringDoneEvent, IceStateEvent, IceSelectedPairEvent,
                              IceDataEvent, IceValidPairEvent>;

class IceAgent {
 public:
  explicit IceAgent(IceConfig config);

  const IceCredentials& LocalCredentials() const { return config_.local; }
  IceRole Role() const { return role_; }
  std::uint64_t TieBreaker() const { return tie_breaker_; }
  IceState State() const { return state_; }

  // The peer's ufrag and password (from its description). Checks wait for them.
  void SetRemoteCredentials(std::string ufrag, std::string pwd, base::MonoTime now);

  // A local base: a host socket's address or a relayed address (type kHost or kRelay;
  // related is the relay's server-reflexive address). Reports the local candidate and,
  // for host bases, asks each STUN server of the same family for the mapped address.
  // local_preference 0 lets the agent pick (registration order).
  base::Result<void> AddBase(BaseId id, const Endpoint& local, CandidateType type, std::optional<Endpoint> related,
                             base::MonoTime now, std::uint16_t local_preference = 0);
  // A STUN server that became known later (its name was resolved): each host base
  // of its family asks it for the mapped address.
  void AddStunServer(const Endpoint& server, base::MonoTime now);
  // No more bases will be added: gathering is done once the server bindings are.
  void EndOfBases(base::MonoTime now);

  // A remote candidate (from the offer or trickled later). Candidates of other
  // components, TCP candidates and unresolved host names are accepted and ignored
  // (peer-reflexive discovery finds such peers when they check us).
  base::Result<void> AddRemoteCandidate(const Candidate& c, base::MonoTime now);
  void AddRemoteEndOfCandidates(base::MonoTime now);

  // Everything that arrives on a base: STUN (checks, answers, server bindings) is
  // handled here, other datagrams from a checked pair come out as IceDataEvent.
  void HandleDatagram(BaseId base, const Endpoint& from, ByteView data, base::MonoTime now);
  void HandleTimeout(base::MonoTime now);
  std::optional<base::MonoTime> NextTimeout() const;

  // Application data over the selected pair; before one is selected, over the
  // best pair whose check succeeded.
  base::Result<void> Send(ByteView data, base::MonoTime now);
  // The same with the caller's buffer, which goes out itself.
  base::Result<void> Send(Bytes&& data, base::MonoTime now);
  // Where Send would send now, for data its caller sends itself (with no copy
  // into the agent's queue); counted as sent then, as Send counts it.
  struct Route {
    BaseId base = 0;
    Endpoint to;
  };
  base::Result<Route> SendRoute(base::MonoTime now);

  std::optional<IcePairInfo> SelectedPair() const;
  void Close(base::MonoTime now);

  std::optional<IceTransmit> PollTransmit();
  std::optional<IceEvent> PollEvent();

 private:
  enum class PairState { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };
  enum class TxKind { kCheck, kConsent, kServerBinding };

  struct LocalBase {
    BaseId id;
    Endpoint local;
    CandidateType type;
    std::uint16_t local_preference;
    Candidate candidate;
    std::vector<Endpoint> reflexive;  // server-reflexive addresses already reported
  };
  struct RemoteCandidate {
    Candidate candidate;
  };
  struct Pair {
    BaseId base;
    Endpoint remote;
    std::string foundation;  // local + remote foundation
    std::uint32_t local_priority = 0;
    std::uint32_t remote_priority = 0;
    std::uint64_t priority = 0;
    PairState state = PairState::kFrozen;
    bool nominated = false;
    bool nominate_on_success = false;          // controlled: USE-CANDIDATE came before success
    bool nominating = false;                   // controlling: a check with USE-CANDIDATE is due or out
    bool peer_checked = false;                 // a check of the peer's arrived on it
    std::optional<stun::TransactionId> check;  // the transaction in progress
  };
  struct Transaction {
    TxKind kind;
    BaseId base;
    Endpoint to;
    Bytes request;
    int transmissions = 0;
    base::Duration rto{};
    base::MonoTime next{};      // next retransmission (when retransmitting)
    base::MonoTime deadline{};  // the transaction fails then
    bool retransmit = true;
    bool cancelled = false;  // a triggered check took over; a late answer still counts
    std::size_t pair = 0;    // kCheck, kConsent
    bool use_candidate = false;
    bool sent_controlling = false;
  };
  struct Triggered {
    std::size_t pair;
  };

  void Emit(IceEvent e) { events_.push_back(std::move(e)); }
  void Transmit(BaseId base, const Endpoint& to, Bytes data, base::MonoTime now);
  std::uint16_t NextLocalPreference(CandidateType type);
  std::optional<std::size_t> PairWith(const LocalBase& base, const RemoteCandidate& remote);
  std::optional<std::size_t> FindPair(BaseId base, const Endpoint& remote) const;
  IcePairInfo PairInfo(std::size_t pair) const;
  void StartServerBinding(BaseId base, const Endpoint& server, base::MonoTime now);
  void MaybeReportValid(std::size_t pair);
  std::optional<std::size_t> BestValidPair() const;
  RemoteCandidate* FindRemote(const Endpoint& ep);
  const LocalBase* FindBase(BaseId id) const;
  void RecomputePriorities();
  void StartCheck(std::size_t pair, base::MonoTime now);
  Bytes BuildCheck(const Pair& p, const stun::TransactionId& id, bool use_candidate) const;
  void SendTransaction(const stun::TransactionId& id, Transaction& t, base::MonoTime now);
  void HandleStun(BaseId base, const Endpoint& from, ByteView data, base::MonoTime now);
  void HandleRequest(BaseId base, const Endpoint& from, ByteView raw, const stun::Message& m, base::MonoTime now);
  void HandleResponse(BaseId base, const Endpoint& from, ByteView raw, const stun::Message& m, base::MonoTime now);
  void HandleServerResponse(const Transaction& t, const stun::Message& m, base::MonoTime now);
  void CheckSucceeded(std::size_t pair, const Transaction& t, base::MonoTime now);
  void PairFailed(std::size_t pair, base::MonoTime now);
  void GiveUp();
  void SendConsent(base::MonoTime now);
  void SwitchRole(IceRole role);
  void SendError(BaseId base, const Endpoint& to, const stun::Message& req, int code,
                 std::span<const std::uint16_t> unknown = {});
  void Enqueue(std::size_t pair);
  void UpdateSelection(base::MonoTime now);
  void UpdateState(base::MonoTime now);
  void SetState(IceState s);
  void MaybeGatheringDone();
  void NoteReceived(BaseId base, const Endpoint& from, base::MonoTime now);
  base::Duration ConsentDelay();
  bool ChecksPending() const;

  IceConfig config_;
  IceRole role_;
  std::uint64_t tie_breaker_;
  std::optional<IceCredentials> remote_;
  IceState state_ = IceState::kNew;
  bool closed_ = false;
  bool failed_ = false;
  bool remote_end_of_candidates_ = false;
  bool end_of_bases_ = false;
  bool gathering_done_ = false;
  std::optional<base::MonoTime> checking_since_;

  std::vector<LocalBase> bases_;
  std::uint16_t host_bases_ = 0;
  std::uint16_t relay_bases_ = 0;
  std::vector<RemoteCandidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<Triggered> triggered_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::size_t prflx_count_ = 0;

  base::MonoTime next_check_{};  // pacing: the earliest time of the next new check
  std::optional<std::size_t> selected_;
  bool valid_reported_ = false;
  base::MonoTime last_received_{};
  base::MonoTime last_sent_{};
  base::MonoTime last_consent_{};
  base::MonoTime next_consent_{};

  std::deque<IceTransmit> transmits_;
  std::deque<IceEvent> events_;
};

}  // namespace fernlight::webrtc
