#include "internal/webrtc/send_stages.h"

namespace fernlight::webrtc {

SendStages::SendStages(const SendStagesConfig& config, const WallAnchor& anchor)
    : config_(config),
      anchor_(anchor),
      estimator_(config.estimator),
      sequencer_(config.sequencer),
      nack_(config.nack),
      reports_(config.cname) {}

void SendStages::AddTrack(const RtpSender* sender, std::uint8_t transport_cc_id) {
  if (transport_cc_id != 0) sequencer_.AddSource(sender->Ssrc(), transport_cc_id);
  reports_.AddSender(sender);
}

void SendStages::OnOutgoingRtp(std::span<std::uint8_t> packet, base::MonoTime now) {
  sequencer_.OnOutgoingRtp(packet, now);
  nack_.OnOutgoingRtp(packet, now);
}

RtcpActions SendStages::OnIncomingRtcp(std::span<const RtcpPacket> packets, base::MonoTime now) {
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
  RtcpActions actions;
  actions.key_frame = sorted.key_frame;
  for (const GenericNack& n : sorted.nacks) {
    for (auto& p : nack_.OnNack(n, now)) actions.resend.push_back(std::move(p));
  }
  return actions;
}

std::vector<std::vector<std::uint8_t>> SendStages::OnTimeout(base::MonoTime now) {
  return reports_.OnTimeout(now, anchor_.At(now));
}

LinkStats SendStages::Stats() const {
  return LinkStats{link_.Figures(), LinkEstimate(link_.Figures(), estimator_.TargetBitrate()), nack_.Counts()};
}

}  // namespace fernlight::webrtc
