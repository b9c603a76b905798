#include "internal/webrtc/rtp/link_reports.h"

#include <algorithm>
#include <limits>

namespace fernlight::webrtc {

std::vector<std::vector<std::uint8_t>> SenderReports::OnTimeout(base::MonoTime now, base::SysTime wall) {
  std::vector<std::vector<std::uint8_t>> out;
  if (next_ && now < *next_) return out;
  next_ = now + interval_;
  for (const RtpSender* sender : senders_) {
    std::optional<SenderReport> report = sender->Report(wall, now);
    if (!report) continue;
    base::Result<std::vector<std::uint8_t>> packet = BuildSenderReport(*report, cname_);
    if (packet) out.push_back(std::move(*packet));
  }
  return out;
}

std::int64_t LinkEstimate(const LinkFigures& figures, std::optional<std::int64_t> estimator_target) {
  std::int64_t estimate = 0;
  if (estimator_target && figures.transport_feedback > 0) estimate = *estimator_target;
  if (figures.remb > 0 && (estimate == 0 || figures.remb < estimate)) estimate = figures.remb;
  return estimate;
}

void LinkMonitor::OnRtcp(const SortedFeedback& feedback, base::SysTime now) {
  for (const ReportBlock& b : feedback.reports) {
    figures_.loss = static_cast<double>(b.fraction_lost) / 256;
    figures_.cumulative_lost = b.cumulative_lost;
    if (auto rtt = ReportRoundTrip(now, b.lsr, b.dlsr)) figures_.rtt = *rtt;
    figures_.reported = true;
    ++figures_.reports;
  }
  figures_.transport_feedback += feedback.transport.size();
  figures_.nacks += feedback.nacks.size();
  if (feedback.key_frame) ++figures_.key_frame_requests;
  if (feedback.remb) {
    figures_.remb = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*feedback.remb, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  }
}

}  // namespace fernlight::webrtc
