// An in-memory network on a virtual clock, for tests that run whole connections
// faster than real time: each datagram is delayed (latency and jitter), may be
// lost or held back behind later ones, and waits its turn on a link of limited
// rate; and a harness that runs a ConnectionCore against an OffererCore over it.
//
// One thread: the test's. Time moves only when the harness runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/core/connection_core.h"
#include "internal/webrtc/core/fake_offerer.h"

namespace fernlight::webrtc::testing {

struct LinkConditions {
  base::Duration latency = std::chrono::milliseconds(20);
  base::Duration jitter{0};  // a further delay, uniform in [0, jitter)
  double loss = 0;           // probability that a datagram is lost
  double reorder = 0;        // probability that a datagram is held back by reorder_delay
  base::Duration reorder_delay = std::chrono::milliseconds(30);
  std::int64_t rate_bps = 0;             // 0: no limit
  std::size_t queue_bytes = 256 * 1024;  // what may wait for the link; more is dropped
};

class FakeNetwork {
 public:
  explicit FakeNetwork(LinkConditions conditions, std::uint32_t seed = 1);

  // A datagram from one address to another, sent at now.
  void Send(const Endpoint& from, const Endpoint& to, Bytes data, base::MonoTime now);
  struct Delivery {
    Endpoint from, to;
    Bytes data;
  };
  // The next datagram due by now, in arrival order.
  std::optional<Delivery> PollDelivery(base::MonoTime now);
  std::optional<base::MonoTime> NextDelivery() const;

  struct Stats {
    std::uint64_t sent = 0, lost = 0, reordered = 0, delivered = 0;
  };
  const Stats& Statistics() const { return stats_; }

 private:
  struct pending {
    base::MonoTime at;
    std::uint64_t order;  // ties keep the sending order
    Delivery d;
    bool operator>(const pending& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  LinkConditions c_;
  std::mt19937 rng_;
  std::priority_queue<pending, std::vector<pending>, std::greater<>> queue_;
  std::map<Endpoint, base::MonoTime> linkFree_;  // per sender: when its link is free again
  std::uint64_t order_ = 0;
  Stats stats_;
};

// A ConnectionCore answering an OffererCore over a FakeNetwork, on a virtual
// clock that starts at the real one (or later: usrsctp's one clock for the
// process never goes back) and jumps from one deadline or delivery to the next.
//
// OpenSSL keeps DTLS retransmissions on its own clock, so a lost DTLS flight is
// sent again only once that much real time has passed; and usrsctp, when its
// retransmission timer fires, resends only chunks sent at least a retransmission
// time-out ago by the real clock. Were the virtual clock to run on meanwhile, ICE
// would spend its retransmissions in no time and a lost SCTP chunk would never
// be sent again; so with real_time set, virtual time goes no faster than real
// time (a run without loss needs no such wait).
class CoreHarness {
 public:
  struct Options {
    LinkConditions link;
    std::uint32_t seed = 1;
    bool video = true;
    FakeOffererOptions offerer{.transport_cc = true};
    std::chrono::milliseconds dtls_retransmit_timeout = std::chrono::seconds(1);
    std::chrono::milliseconds dtls_handshake_timeout = std::chrono::seconds(30);
    bool real_time = false;
    // How long after the answer was made the offerer gets it (signalling is
    // slower than the network: the answerer's checks arrive first).
    base::Duration answer_delay{0};
  };
  static base::Result<std::unique_ptr<CoreHarness>> Create(Options options);
  ~CoreHarness();

  ConnectionCore& Answerer() { return *core_; }
  OffererCore& Offerer() { return *offerer_; }
  FakeNetwork& Network() { return net_; }
  base::MonoTime Now() const { return now_; }
  std::optional<std::size_t> VideoTrack() const { return video_; }

  // Offer, answer and the trickled candidates; then Run.
  base::Error Negotiate();
  // Runs the network and both ends until done() holds or limit (virtual time)
  // has passed; true when done() held.
  bool Run(const std::function<bool()>& done, base::Duration limit = std::chrono::seconds(60));
  // Both ends' output so far goes out, without moving time.
  void Flush();
  // The answerer sends an access unit; its datagrams, sealed in the batch, go
  // onto the network as the socket shell sends them, but for the first `lose`,
  // which are lost on the way.
  base::Error SendBatch(std::size_t track, RtpBatch& batch, std::size_t lose = 0);

  // Everything the answerer reported, in order.
  std::vector<CoreEvent> events;
  // When the answerer sent its first DTLS datagram, and when ICE selected a pair.
  std::optional<base::MonoTime> firstDtlsSent, pairSelected;
  // The first channel the answerer saw open.
  std::optional<std::uint16_t> channel;
  bool connected = false;
  // What reached the offerer.
  std::vector<std::pair<std::string, bool>> offererMessages;
  std::vector<Bytes> offererRtp;   // plain packets
  std::vector<Bytes> offererRtcp;  // plain compound packets
  std::uint64_t offererRejectedRtp = 0;

  static const Endpoint kAnswererAddress;
  static const Endpoint kOffererAddress;

 private:
  CoreHarness(Options options, base::MonoTime start);
  Options options_;
  base::MonoTime now_;
  base::MonoTime start_;
  std::chrono::steady_clock::time_point realStart_;
  FakeNetwork net_;
  std::unique_ptr<ConnectionCore> core_;
  std::unique_ptr<OffererCore> offerer_;
  std::optional<std::size_t> video_;
  std::optional<std::string> answer_;  // still on its way to the offerer
  base::MonoTime answerAt_{};
  // Hands the offerer the answer when it is due; false when that failed.
  bool deliverAnswer();
  base::Error answerError_;
};

}  // namespace fernlight::webrtc::testing
