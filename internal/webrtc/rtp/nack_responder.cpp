#include "internal/webrtc/rtp/nack_responder.h"

#include <algorithm>
#include <array>

namespace fernlight::webrtc {

namespace {

constexpr std::size_t kFirstRing = 64;  // slots a source starts with, and the fewest it keeps

}  // namespace

void SendHistory::Put(std::span<const std::uint8_t> packet, base::MonoTime now) {
  base::Result<RtpPacket> rtp = ParseRtp(packet);
  if (!rtp) return;
  Entry* e = push(rtp->ssrc, rtp->sequence_number, now);
  if (!e) return;
  e->packet.assign(packet.begin(), packet.end());
  bytes_ += e->packet.size();
}

void SendHistory::Put(const RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now) {
  if (header.payload_type > 127) return;  // not RTP that could be written
  Entry* e = push(header.ssrc, header.sequence_number, now);
  if (!e) return;
  std::array<std::uint8_t, 128> head;
  const std::size_t hs = header.Size();
  if (header.padding == 0 && hs <= head.size()) {
    // The header, then the payload, each written once: a resize would clear the
    // bytes first.
    base::Ignore(WriteRtp(header, {}, std::span(head.data(), hs)), "the header fits and the payload type is checked");
    e->packet.assign(head.begin(), head.begin() + hs);
    e->packet.insert(e->packet.end(), payload.begin(), payload.end());
  } else {
    // Sized to the packet exactly, so nothing of the buffer's last packet is left.
    e->packet.resize(hs + payload.size() + header.padding);
    base::Ignore(WriteRtp(header, payload, e->packet), "the buffer fits and the payload type is checked");
  }
  bytes_ += e->packet.size();
}

SendHistory::Entry* SendHistory::push(std::uint32_t ssrc, std::uint16_t sequence, base::MonoTime now) {
  expire(now);
  ring& r = sources_[ssrc];
  if (r.count > 0 && static_cast<std::int16_t>(sequence - r.at(r.count - 1).sequence) <= 0) return nullptr;
  if (r.count == r.slots.size()) r.resize(std::max(kFirstRing, 2 * r.slots.size()));
  Entry& e = r.at(r.count++);
  e.sequence = sequence;
  e.sent = now;
  e.resent.reset();
  return &e;
}

void SendHistory::ring::resize(std::size_t size) {
  std::vector<Entry> next(size);
  std::size_t i = 0;
  for (; i < count; ++i) next[i] = std::move(at(i));
  // The free slots' buffers too, as many as the new ring has room for.
  for (std::size_t j = count; j < slots.size() && i < size; ++j, ++i) next[i].packet = std::move(at(j).packet);
  slots = std::move(next);
  head = 0;
}

void SendHistory::expire(base::MonoTime now) {
  for (auto& [ssrc, r] : sources_) {
    while (r.count > 0 && now - r.at(0).sent > keep_) {
      bytes_ -= r.at(0).packet.size();
      r.head = (r.head + 1) & (r.slots.size() - 1);
      --r.count;
    }
    // After a burst (a key frame, a flood) the buffers it needed are let go again.
    if (r.slots.size() > kFirstRing && r.count < r.slots.size() / 4) r.resize(r.slots.size() / 2);
  }
}

SendHistory::Entry* SendHistory::Find(std::uint32_t ssrc, std::uint16_t sequence) {
  auto it = sources_.find(ssrc);
  if (it == sources_.end() || it->second.count == 0) return nullptr;
  ring& kept = it->second;
  // Sequence numbers are kept in order; gaps (packets not kept) make the entry sit
  // before the place its distance from the first one gives, never after.
  const std::size_t ahead = static_cast<std::uint16_t>(sequence - kept.at(0).sequence);
  if (ahead >= 0x8000) return nullptr;
  for (std::size_t i = std::min(ahead, kept.count - 1) + 1; i-- > 0;) {
    Entry& e = kept.at(i);
    if (e.sequence == sequence) return &e;
    if (static_cast<std::int16_t>(e.sequence - sequence) < 0) break;
  }
  return nullptr;
}

std::size_t SendHistory::Size() const {
  std::size_t n = 0;
  for (const auto& [ssrc, kept] : sources_) n += kept.count;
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
