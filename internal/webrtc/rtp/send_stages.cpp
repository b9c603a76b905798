#include "internal/webrtc/rtp/send_stages.h"

namespace fernlight::webrtc {

SendStages::SendStages(const SendStagesConfig& config, const WallAnchor& anchor)
    : config_(config),
      anchor_(anchor),
      estimator_(config.estimator),
      sequencer_(config.sequencer),
      nack_(config.nack) {}

void SendStages::AddSource(std::uint32_t ssrc, std::uint8_t transport_cc_id) {
  if (transport_cc_id != 0) sequencer_.AddSource(ssrc, transport_cc_id);
}

void SendStages::OnOutgoingRtp(RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now) {
  sequencer_.OnOutgoingRtp(header, payload.size() + header.padding, now);
  nack_.OnOutgoingRtp(header, payload, now);
}

void SendStages::OnIncomingRtcp(std::span<const RtcpPacket> packets, base::MonoTime now) {
  const SortedFeedback sorted = SortFeedback(packets);
  link_.OnRtcp(sorted, anchor_.At(now));
  if (link_.Figures().rtt > base::Duration::zero()) {
    estimator_.OnRoundTrip(link_.Figures().rtt);
    nack_.OnRoundTrip(link_.Figures().rtt);
  }
  for (const TransportFeedback& f : sorted.transport) {
    const std::vector<PacketResult> results = sequencer_.Results(feedback_.Arrivals(f));
    estimator_.OnFeedback(results, now);
  }
  const double budget = config_.resend_share * static_cast<double>(estimator_.TargetBitrate()) / 8 *
                        std::chrono::duration<double>(config_.nack.budget_window).count();
  nack_.SetBudget(static_cast<std::size_t>(budget));
  for (const GenericNack& n : sorted.nacks) {
    for (std::vector<std::uint8_t>& p : nack_.OnNack(n, now)) {
      // The viewer counts a resent packet as one of its own in its feedback.
      sequencer_.OnOutgoingRtp(p, now);
      resend_.push_back(std::move(p));
    }
  }
}

std::optional<std::vector<std::uint8_t>> SendStages::PollResend() {
  if (resend_.empty()) return std::nullopt;
  std::vector<std::uint8_t> p = std::move(resend_.front());
  resend_.pop_front();
  return p;
}

LinkStats SendStages::Stats() const {
  return LinkStats{link_.Figures(), LinkEstimate(link_.Figures(), estimator_.TargetBitrate()), nack_.Counts()};
}

}  // namespace fernlight::webrtc
