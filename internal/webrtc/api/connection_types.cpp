#include "internal/webrtc/api/connection_types.h"

namespace fernlight::webrtc {

std::string_view PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return "host";
    case CandidateType::kServerReflexive: return "srflx";
    case CandidateType::kPeerReflexive: return "prflx";
    case CandidateType::kRelay: return "relay";
  }
  return "host";
}

void RtpBatch::Add(std::uint16_t sequence, std::uint32_t timestamp, bool marker,
                   std::span<const std::uint8_t> payload) {
  const std::size_t at = bytes_.size() + kHeadroom;
  // The payload is written once: resize would clear its bytes first.
  bytes_.resize(at);
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  bytes_.resize(bytes_.size() + kTailroom);
  packets_.push_back({sequence, timestamp, marker, at, payload.size()});
}

void RtpBatch::Reserve(std::size_t packets, std::size_t payload_bytes) {
  bytes_.reserve(bytes_.size() + payload_bytes + packets * (kHeadroom + kTailroom));
  packets_.reserve(packets_.size() + packets);
}

void RtpBatch::Clear() {
  bytes_.clear();
  packets_.clear();
  datagrams_.clear();
}

void RtpBatch::AddDatagram(BaseId base, const DatagramAddress& to, std::size_t offset, std::size_t size) {
  base_ = base;
  to_ = to;
  datagrams_.push_back({offset, size});
}

}  // namespace fernlight::webrtc
