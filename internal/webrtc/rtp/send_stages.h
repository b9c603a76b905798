// The RTP/RTCP processing stages of one sending connection, in their order:
// send-side congestion control (the bandwidth estimator), the transport-wide
// sequence numbers, then the NACK responder with its send history and what the
// viewer's reports say of the link. Shaped for the connection's stage chain: every
// outgoing RTP packet passes OnOutgoingRtp just before SRTP, every RTCP datagram of
// the viewer's OnIncomingRtcp once decrypted and read, and the packets to send
// again are polled after that.
//
// Sans I/O: no threads, no clock; not thread-safe (the connection's owner
// serialises calls).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/api/connection_types.h"
#include "internal/webrtc/rtp/bandwidth_estimator.h"
#include "internal/webrtc/rtp/link_reports.h"
#include "internal/webrtc/rtp/nack_responder.h"
#include "internal/webrtc/rtp/rtcp_feedback.h"
#include "internal/webrtc/rtp/rtp_packet.h"
#include "internal/webrtc/rtp/transport_sequencer.h"

namespace fernlight::webrtc {

struct SendStagesConfig {
  BandwidthEstimatorConfig estimator;
  TransportSequencerConfig sequencer;
  NackResponderConfig nack;
  // Resending may take this share of the bandwidth estimate.
  double resend_share = 0.25;
};

class SendStages {
 public:
  // anchor: the wall time at one monotonic instant, the one the connection's
  // sender reports reckon their NTP time from, so that round trips are read on
  // the same clock.
  SendStages(const SendStagesConfig& config, const WallAnchor& anchor);

  // A negotiated track's source and the id of its transport-wide sequence number
  // (0: not negotiated; its packets are not numbered).
  void AddSource(std::uint32_t ssrc, std::uint8_t transport_cc_id);

  // A packet about to be written and protected: numbered, then kept for NACKs.
  void OnOutgoingRtp(RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now);
  // The viewer's RTCP: feedback for the estimator, NACKs answered, link figures.
  void OnIncomingRtcp(std::span<const RtcpPacket> packets, base::MonoTime now);
  // A packet to send again, numbered anew: plain RTP, protected with the SRTP
  // index it had (the SRTP session allows repeats) and sent as it is. None when
  // nothing waits.
  std::optional<std::vector<std::uint8_t>> PollResend();

  LinkStats Stats() const;
  const BandwidthEstimator& Estimator() const { return estimator_; }

 private:
  SendStagesConfig config_;
  WallAnchor anchor_;
  BandwidthEstimator estimator_;
  TransportSequencer sequencer_;
  NackResponder nack_;
  LinkMonitor link_;
  FeedbackReader feedback_;
  std::deque<std::vector<std::uint8_t>> resend_;
};

}  // namespace fernlight::webrtc
