#include "internal/webrtc/nack_responder.h"

namespace fernlight::webrtc {

void SendHistory::Put(std::span<const std::uint8_t> packet, base::MonoTime now) {
  base::Result<RtpPacket> rtp = ParseRtp(packet);
  if (!rtp) return;
  Put(rtp->ssrc, rtp->sequence_number, {packet.begin(), packet.end()}, now);
}

void SendHistory::Put(std::uint32_t ssrc, std::uint16_t sequence, std::vector<std::uint8_t> packet,
                      base::MonoTime now) {
  expire(now);
  std::deque<Entry>& kept = sources_[ssrc];
  if (!kept.empty() && static_cast<std::int16_t>(sequence - kept.back().sequence) <= 0) return;
  bytes_ += packet.size();
  kept.push_back(Entry{sequence, now, std::nullopt, std::move(packet)});
}

void NackResponder::OnOutgoingRtp(const RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now) {
  base::Result<std::vector<std::uint8_t>> packet = BuildRtp(header, payload);
  if (packet) history_.Put(header.ssrc, header.sequence_number, std::move(*packet), now);
}

void SendHistory::expire(base::MonoTime now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    std::deque<Entry>& kept = it->second;
    while (!kept.empty() && now - kept.front().sent > keep_) {
      bytes_ -= kept.front().packet.size();
      kept.pop_front();
    }
    it = kept.empty() ? sources_.erase(it) : std::next(it);
  }
}

SendHistory::Entry* SendHistory::Find(std::uint32_t ssrc, std::uint16_t sequence) {
  auto it = sources_.find(ssrc);
  if (it == sources_.end()) return nullptr;
  std::deque<Entry>& kept = it->second;
  // Sequence numbers are kept in order; gaps (packets not kept) make the entry sit
  // before the place its distance from the first one gives, never after.
  const std::size_t ahead = static_cast<std::uint16_t>(sequence - kept.front().sequence);
  if (ahead >= 0x8000) return nullptr;
  for (std::size_t i = std::min(ahead, kept.size() - 1) + 1; i-- > 0;) {
    if (kept[i].sequence == sequence) return &kept[i];
    if (static_cast<std::int16_t>(kept[i].sequence - sequence) < 0) break;
  }
  return nullptr;
}

std::size_t SendHistory::Size() const {
  std::size_t n = 0;
  for (const auto& [ssrc, kept] : sources_) n += kept.size();
  return n;
}

NackResponder::NackResponder(const NackResponderConfig& config)
    : config_(config), history_(config.keep), rtt_(config.initial_rtt) {}

void NackResponder::OnRoundTrip(base::Duration rtt) {
  if (rtt > base::Duration::zero()) rtt_ = rtt;
}

std::vector<std::vector<std::uint8_t>> NackResponder::OnNack(const GenericNack& nack, base::MonoTime now) {
  ++counts_.nacks;
  while (!spent_.empty() && now - spent_.front().first >= config_.budget_window) {
    spent_bytes_ -= spent_.front().second;
    spent_.pop_front();
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint16_t seq : nack.Lost()) {
    ++counts_.requested;
    SendHistory::Entry* e = history_.Find(nack.media_ssrc, seq);
    if (!e) {
      ++counts_.missing;
      continue;
    }
    if (e->resent && now - *e->resent < rtt_) {
      ++counts_.too_soon;
      continue;
    }
    if (spent_bytes_ + e->packet.size() > config_.budget_bytes) {
      ++counts_.over_budget;
      continue;
    }
    e->resent = now;
    spent_.emplace_back(now, e->packet.size());
    spent_bytes_ += e->packet.size();
    ++counts_.resent;
    out.push_back(e->packet);
  }
  return out;
}

}  // namespace fernlight::webrtc
