// Sender and reception reports on the sending side (RFC 3550): the sender reports
// we send once a second for each track that has sent, and what the viewer's
// reports and feedback say of the link: the loss of the latest reception report,
// the round-trip time from its LSR and DLSR, the viewer's REMB and how much
// feedback came. The round-trip time is read against the same wall clock whose
// time the sender reports carry, so both take the wall time from the caller.
//
// Sans I/O: time is passed in; not thread-safe (the connection's owner serialises
// calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/api/connection_types.h"
#include "internal/webrtc/rtp/rtcp_feedback.h"
#include "internal/webrtc/rtp/rtp_sender.h"

namespace fernlight::webrtc {

// One reading of the wall clock beside the monotonic clock, from which the wall
// time of later monotonic instants is reckoned: sender reports and the round trips
// read from the viewer's replies to them then run on one clock, which setting the
// wall clock while the connection runs does not move.
struct WallAnchor {
  base::MonoTime mono{};
  base::SysTime wall{};
  base::SysTime At(base::MonoTime t) const { return wall + (t - mono); }
};

class SenderReports {
 public:
  explicit SenderReports(std::string cname, base::Duration interval = std::chrono::seconds(1))
      : cname_(std::move(cname)), interval_(interval) {}

  // A track's sending state; it must outlive this object.
  void AddSender(const RtpSender* sender) { senders_.push_back(sender); }
  // When reports are due next: one interval after the last ones, at once at first.
  std::optional<base::MonoTime> NextDeadline() const { return next_; }
  // The due reports, a compound of sender report and CNAME for each track that
  // has sent, none before the deadline. now and wall are the same instant on the
  // monotonic and the wall clock.
  std::vector<std::vector<std::uint8_t>> OnTimeout(base::MonoTime now, base::SysTime wall);

 private:
  std::string cname_;
  base::Duration interval_;
  std::vector<const RtpSender*> senders_;
  std::optional<base::MonoTime> next_;
};

// The link's bandwidth estimate: the estimator's target once transport-wide
// feedback has come, lowered to the viewer's REMB where that is less; 0 when
// neither is known.
std::int64_t LinkEstimate(const LinkFigures& figures, std::optional<std::int64_t> estimator_target);

class LinkMonitor {
 public:
  // One RTCP datagram of the viewer's, read at wall time now. Reception reports
  // are not told apart by SSRC: the last one read counts.
  void OnRtcp(const SortedFeedback& feedback, base::SysTime now);
  const LinkFigures& Figures() const { return figures_; }

 private:
  LinkFigures figures_;
};

}  // namespace fernlight::webrtc
