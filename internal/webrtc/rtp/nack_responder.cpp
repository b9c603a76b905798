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
  const std::span<std::uint8_t> room = push(rtp->ssrc, rtp->sequence_number, packet.size(), now);
  if (!room.empty()) std::copy(packet.begin(), packet.end(), room.begin());
}

void SendHistory::Put(const RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now) {
  if (header.payload_type > 127) return;  // not RTP that could be written
  const std::size_t size = header.Size() + payload.size() + header.padding;
  const std::span<std::uint8_t> room = push(header.ssrc, header.sequence_number, size, now);
  if (!room.empty()) {
    base::Ignore(WriteRtp(header, payload, room), "the room fits and the payload type is checked");
  }
}

std::span<std::uint8_t> SendHistory::push(std::uint32_t ssrc, std::uint16_t sequence, std::size_t size,
                                          base::MonoTime now) {
  expire(now);
  if (size == 0 || size > keepBytes_) return {};
  ring& r = sources_[ssrc];
  if (r.count > 0 && static_cast<std::int16_t>(sequence - r.at(r.count - 1).sequence) <= 0) return {};
  std::uint8_t* at = r.room(size);
  while (!at) {
    if (r.capacity < keepBytes_) {
      r.grow(std::min(keepBytes_, std::max({2 * r.capacity, std::size_t(1) << 16, 2 * size})));
    } else {
      dropOldest(r);  // at the limit: the oldest make room
    }
    at = r.room(size);
  }
  if (r.count == r.slots.size()) r.resize(std::max(kFirstRing, 2 * r.slots.size()));
  Entry& e = r.at(r.count++);
  e.sequence = sequence;
  e.sent = now;
  e.resent.reset();
  e.packet = std::span<const std::uint8_t>(at, size);
  bytes_ += size;
  return {at, size};
}

std::uint8_t* SendHistory::ring::room(std::size_t n) {
  if (count == 0) return n <= capacity ? storage.get() : nullptr;
  const std::size_t oldest = offset(at(0));
  const Entry& newest = at(count - 1);
  const std::size_t end = offset(newest) + newest.packet.size();
  if (end > oldest || count == 1) {
    // Not wrapped: after the newest to the end of the storage, else from its start
    // to the oldest.
    if (capacity - end >= n) return storage.get() + end;
    if (oldest >= n) return storage.get();
    return nullptr;
  }
  return oldest - end >= n ? storage.get() + end : nullptr;
}

void SendHistory::ring::grow(std::size_t size) {
  auto next = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Entry& e = at(i);
    std::copy(e.packet.begin(), e.packet.end(), next.get() + used);
    e.packet = std::span<const std::uint8_t>(next.get() + used, e.packet.size());
    used += e.packet.size();
  }
  storage = std::move(next);
  capacity = size;
}

void SendHistory::dropOldest(ring& r) {
  bytes_ -= r.at(0).packet.size();
  r.at(0).packet = {};
  r.head = (r.head + 1) & (r.slots.size() - 1);
  --r.count;
}

void SendHistory::ring::resize(std::size_t size) {
  std::vector<Entry> next(size);
  for (std::size_t i = 0; i < count; ++i) next[i] = at(i);
  slots = std::move(next);
  head = 0;
}

void SendHistory::expire(base::MonoTime now) {
  for (auto& [ssrc, r] : sources_) {
    while (r.count > 0 && now - r.at(0).sent > keep_) dropOldest(r);
    // After a burst (a key frame, a flood) the slots it needed are let go again.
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
    : config_(config), history_(config.keep, config.keep_bytes), rtt_(config.initial_rtt) {}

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
    out.emplace_back(e->packet.begin(), e->packet.end());
  }
  return out;
}

}  // namespace fernlight::webrtc
