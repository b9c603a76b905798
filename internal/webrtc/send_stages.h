// The RTP/RTCP processing stages of one sending connection, in their order:
// send-side congestion control (the bandwidth estimator), the transport-wide
// sequence numbers, then the NACK responder with its send history and the sender
// and reception reports. The connection hands every outgoing RTP packet to
// OnOutgoingRtp just before SRTP, every RTCP datagram of the viewer's to
// OnIncomingRtcp, and calls OnTimeout at NextDeadline.
//
// Sans I/O: no threads, no clock; not thread-safe (the connection's owner
// serialises calls).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/bandwidth_estimator.h"
#include "internal/webrtc/link_reports.h"
#include "internal/webrtc/nack_responder.h"
#include "internal/webrtc/rtcp_feedback.h"
#include "internal/webrtc/transport_sequencer.h"

namespace fernlight::webrtc {

struct SendStagesConfig {
  std::string cname;
  BandwidthEstimatorConfig estimator;
  TransportSequencerConfig sequencer;
  NackResponderConfig nack;
  // Resending may take this share of the bandwidth estimate.
  double resend_share = 0.25;
};

// What the link report is made from, with the bandwidth estimate.
struct LinkStats {
  LinkFigures figures;
  std::int64_t estimate = 0;  // LinkEstimate of the figures and the estimator
  NackCounts resends;
};

// What the viewer's RTCP asks of the connection.
struct RtcpActions {
  // Packets to send again: each goes through OnOutgoingRtp once more (for a new
  // transport-wide number) and is then protected with the SRTP index it had,
  // which the SRTP session allows.
  std::vector<std::vector<std::uint8_t>> resend;
  bool key_frame = false;  // a picture-loss indication or full intra request came
};

class SendStages {
 public:
  // anchor: the wall time at one monotonic instant, from which the sender reports'
  // NTP times and the round trips are reckoned.
  SendStages(const SendStagesConfig& config, const WallAnchor& anchor);

  // A local track. Its sender must outlive this object; transport_cc_id is the
  // negotiated id of the transport-wide sequence number (0: not negotiated, its
  // packets are not numbered).
  void AddTrack(const RtpSender* sender, std::uint8_t transport_cc_id);

  void OnOutgoingRtp(std::span<std::uint8_t> packet, base::MonoTime now);
  RtcpActions OnIncomingRtcp(std::span<const RtcpPacket> packets, base::MonoTime now);
  // RTCP datagrams to send now: the sender reports when they are due.
  std::vector<std::vector<std::uint8_t>> OnTimeout(base::MonoTime now);
  std::optional<base::MonoTime> NextDeadline() const { return reports_.NextDeadline(); }

  LinkStats Stats() const;
  const BandwidthEstimator& Estimator() const { return estimator_; }

 private:
  SendStagesConfig config_;
  WallAnchor anchor_;
  BandwidthEstimator estimator_;
  TransportSequencer sequencer_;
  NackResponder nack_;
  SenderReports reports_;
  LinkMonitor link_;
  FeedbackReader feedback_;
};

}  // namespace fernlight::webrtc
