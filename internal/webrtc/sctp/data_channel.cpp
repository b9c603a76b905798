#include "internal/webrtc/sctp/data_channel.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/byte_order.h"
#include "internal/base/pop_front.h"

namespace fernlight::webrtc {
namespace {

using namespace base::byteorder;

// DATA_CHANNEL_OPEN's channel types: the high bit says unordered.
constexpr std::uint8_t kChannelReliable = 0x00;
constexpr std::uint8_t kChannelPartialRexmit = 0x01;
constexpr std::uint8_t kChannelPartialTimed = 0x02;
constexpr std::uint8_t kChannelUnorderedBit = 0x80;
constexpr std::size_t kOpenHeader = 12;

}  // namespace

std::vector<std::uint8_t> EncodeDataChannelOpen(const DataChannelParams& params) {
  std::uint8_t type = kChannelReliable;
  std::uint32_t reliability = 0;
  if (params.max_retransmits) {
    type = kChannelPartialRexmit;
    reliability = *params.max_retransmits;
  } else if (params.max_lifetime_ms) {
    type = kChannelPartialTimed;
    reliability = *params.max_lifetime_ms;
  }
  if (!params.ordered) type |= kChannelUnorderedBit;
  // Label and protocol lengths are 16 bits on the wire.
  std::size_t label_len = std::min<std::size_t>(params.label.size(), 0xFFFF);
  std::size_t protocol_len = std::min<std::size_t>(params.protocol.size(), 0xFFFF);
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + label_len + protocol_len);
  out.push_back(kDataChannelOpen);
  out.push_back(type);
  Append16(out, params.priority);
  Append32(out, reliability);
  Append16(out, static_cast<std::uint16_t>(label_len));
  Append16(out, static_cast<std::uint16_t>(protocol_len));
  out.insert(out.end(), params.label.begin(), params.label.begin() + static_cast<std::ptrdiff_t>(label_len));
  out.insert(out.end(), params.protocol.begin(), params.protocol.begin() + static_cast<std::ptrdiff_t>(protocol_len));
  return out;
}

base::Result<DataChannelParams> ParseDataChannelOpen(std::span<const std::uint8_t> m) {
  if (m.size() < kOpenHeader) {
    return base::Fail(base::NewError(fmt::format("DATA_CHANNEL_OPEN of {} bytes is too short", m.size())));
  }
  if (m[0] != kDataChannelOpen) {
    return base::Fail(base::NewError(fmt::format("DCEP message type {:#04x} is not DATA_CHANNEL_OPEN", m[0])));
  }
  DataChannelParams p;
  std::uint8_t type = m[1];
  p.ordered = (type & kChannelUnorderedBit) == 0;
  p.priority = Get16(m, 2);
  std::uint32_t reliability = Get32(m, 4);
  switch (type & ~kChannelUnorderedBit) {
    case kChannelReliable: break;
    case kChannelPartialRexmit: p.max_retransmits = reliability; break;
    case kChannelPartialTimed: p.max_lifetime_ms = reliability; break;
    default: return base::Fail(base::NewError(fmt::format("unknown data channel type {:#04x}", type)));
  }
  std::size_t label_len = Get16(m, 8);
  std::size_t protocol_len = Get16(m, 10);
  if (m.size() - kOpenHeader < label_len + protocol_len) {
    return base::Fail(
        base::NewError(fmt::format("DATA_CHANNEL_OPEN label ({} bytes) and protocol ({} bytes) "
                                   "overrun its {} bytes",
                                   label_len, protocol_len, m.size())));
  }
  auto text = m.subspan(kOpenHeader);
  p.label.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(label_len));
  text = text.subspan(label_len);
  p.protocol.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(protocol_len));
  return p;
}

base::Result<std::unique_ptr<DataChannelTransport>> DataChannelTransport::Create(const Options& options,
                                                                                 SctpAssociation::PacketSink sink) {
  auto sctp = SctpAssociation::Create(options.sctp, std::move(sink));
  if (!sctp) return base::Fail(sctp.error());
  return std::unique_ptr<DataChannelTransport>(new DataChannelTransport(options, std::move(*sctp)));
}

DataChannelTransport::DataChannelTransport(const Options& options, std::unique_ptr<SctpAssociation> sctp)
    : options_(options), sctp_(std::move(sctp)) {}

DataChannelTransport::~DataChannelTransport() = default;

base::Error DataChannelTransport::Start(base::MonoTime now) {
  auto err = sctp_->Start(now);
  Pump();
  return err;
}

void DataChannelTransport::HandleInput(std::span<const std::uint8_t> packet) {
  sctp_->HandleInput(packet);
  Pump();
}

std::optional<base::MonoTime> DataChannelTransport::NextTimeout() const { return sctp_->NextTimeout(); }

void DataChannelTransport::HandleTimeout(base::MonoTime now) {
  sctp_->HandleTimeout(now);
  Pump();
}

SctpSendOptions DataChannelTransport::SendOptions(const Entry& ch, std::uint32_t ppid) const {
  SctpSendOptions o;
  o.stream = ch.info.id;
  o.ppid = ppid;
  // Until the peer has acknowledged our OPEN, everything goes ordered so that the
  // OPEN arrives first.
  o.unordered = !ch.info.params.ordered && ch.acked;
  o.max_retransmits = ch.info.params.max_retransmits;
  if (!o.max_retransmits && ch.info.params.max_lifetime_ms) {
    o.max_lifetime = std::chrono::milliseconds(*ch.info.params.max_lifetime_ms);
  }
  return o;
}

base::Error DataChannelTransport::SendRaw(const Entry& ch, std::uint32_t ppid, std::span<const std::uint8_t> data) {
  return sctp_->Send(SendOptions(ch, ppid), data);
}

base::Error DataChannelTransport::Send(std::uint16_t id, std::span<const std::uint8_t> data, bool is_text) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state != ChannelState::kOpen) {
    return base::NewError(fmt::format("data channel {} is not open", id));
  }
  static constexpr std::uint8_t kPad[1] = {0};
  base::Error err;
  if (data.empty()) {
    err = SendRaw(it->second, is_text ? kPpidStringEmpty : kPpidBinaryEmpty, kPad);
  } else {
    err = SendRaw(it->second, is_text ? kPpidString : kPpidBinary, data);
  }
  Pump();
  return err;
}

base::Error DataChannelTransport::SendBuffer(std::uint16_t id, std::vector<std::uint8_t>&& data, bool is_text) {
  if (data.empty()) return Send(id, std::span<const std::uint8_t>(), is_text);
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state != ChannelState::kOpen) {
    return base::NewError(fmt::format("data channel {} is not open", id));
  }
  base::Error err = sctp_->SendBuffer(SendOptions(it->second, is_text ? kPpidString : kPpidBinary), std::move(data));
  Pump();
  return err;
}

std::vector<std::uint8_t> DataChannelTransport::SpareBuffer() { return sctp_->SpareBuffer(); }

std::size_t DataChannelTransport::BufferedAmount(std::uint16_t id) const { return sctp_->BufferedAmount(id); }

base::Error DataChannelTransport::CloseChannel(std::uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return base::NewError(fmt::format("no data channel {}", id));
  Entry& ch = it->second;
  ch.state = ChannelState::kClosing;
  if (ch.outgoing_reset_asked) return {};
  ch.outgoing_reset_asked = true;
  auto err = sctp_->ResetStream(id);
  if (err) ch.outgoing_reset_done = true;
  MaybeFinishClose(id);
  Pump();
  return err;
}

std::optional<DataChannelTransport::ChannelState> DataChannelTransport::State(std::uint16_t id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<DataChannelInfo> DataChannelTransport::Channel(std::uint16_t id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.info;
}

void DataChannelTransport::Close() {
  sctp_->Close();
  channels_.clear();
}

std::optional<DataChannelEvent> DataChannelTransport::PollEvent() { return base::PopFront(events_); }

bool DataChannelTransport::connected() const { return sctp_->connected(); }

base::Result<std::uint16_t> DataChannelTransport::OpenChannelForTesting(const DataChannelParams& params) {
  if (!sctp_->connected()) return base::Fail(base::NewError("SCTP association not connected"));
  std::uint16_t limit = std::min(out_streams_, in_streams_);
  for (std::uint32_t id = options_.dtls_client ? 0 : 1; id < limit; id += 2) {
    auto stream = static_cast<std::uint16_t>(id);
    if (channels_.contains(stream)) continue;
    Entry ch;
    ch.info.id = stream;
    ch.info.params = params;
    ch.acked = false;
    if (auto err = SendRaw(ch, kPpidDcep, EncodeDataChannelOpen(params))) {
      Pump();
      return base::Fail(err);
    }
    channels_.emplace(stream, ch);
    events_.push_back(DataChannelOpened{ch.info});
    Pump();
    return stream;
  }
  return base::Fail(base::NewError("no free stream for a data channel"));
}

void DataChannelTransport::Pump() {
  while (auto ev = sctp_->PollEvent()) {
    if (auto* up = std::get_if<SctpConnected>(&*ev)) {
      out_streams_ = up->outbound_streams;
      in_streams_ = up->inbound_streams;
      events_.push_back(DataChannelTransportConnected{});
    } else if (auto* closed = std::get_if<SctpClosed>(&*ev)) {
      for (const auto& [id, ch] : channels_) events_.push_back(DataChannelClosed{id});
      channels_.clear();
      events_.push_back(DataChannelTransportClosed{closed->reason});
    } else if (auto* m = std::get_if<SctpMessage>(&*ev)) {
      HandleMessage(std::move(*m));
    } else if (auto* in = std::get_if<SctpIncomingStreamReset>(&*ev)) {
      auto it = channels_.find(in->stream);
      if (it == channels_.end()) continue;
      Entry& ch = it->second;
      ch.incoming_reset_seen = true;
      ch.state = ChannelState::kClosing;
      // The peer closed its side; closing ours completes the close.
      if (!ch.outgoing_reset_asked) {
        ch.outgoing_reset_asked = true;
        if (sctp_->ResetStream(in->stream)) ch.outgoing_reset_done = true;
      }
      MaybeFinishClose(in->stream);
    } else if (auto* out = std::get_if<SctpOutgoingStreamReset>(&*ev)) {
      auto it = channels_.find(out->stream);
      if (it == channels_.end()) continue;
      // A refused reset still ends our side; the channel cannot be used again.
      it->second.outgoing_reset_done = true;
      MaybeFinishClose(out->stream);
    } else if (auto* low = std::get_if<SctpBufferedAmountLow>(&*ev)) {
      if (channels_.contains(low->stream)) events_.push_back(DataChannelBufferedAmountLow{low->stream, low->amount});
    }
  }
}

void DataChannelTransport::MaybeFinishClose(std::uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  if (!it->second.outgoing_reset_done || !it->second.incoming_reset_seen) return;
  channels_.erase(it);
  events_.push_back(DataChannelClosed{id});
}

void DataChannelTransport::HandleMessage(SctpMessage&& m) {
  if (m.ppid == kPpidDcep) {
    if (m.data.empty()) return;
    if (m.data[0] == kDataChannelOpen) {
      HandleOpen(m.stream, m.data);
    } else if (m.data[0] == kDataChannelAck) {
      auto it = channels_.find(m.stream);
      if (it != channels_.end()) it->second.acked = true;
    }
    return;
  }
  auto it = channels_.find(m.stream);
  if (it == channels_.end()) return;  // no channel (yet): nowhere to deliver
  DataChannelMessage out;
  out.id = m.stream;
  switch (m.ppid) {
    case kPpidString:
      out.is_text = true;
      out.data = std::move(m.data);
      break;
    case kPpidBinary: out.data = std::move(m.data); break;
    case kPpidStringEmpty: out.is_text = true; break;
    case kPpidBinaryEmpty: break;
    default:
      // The deprecated partial messages and anything unknown.
      return;
  }
  events_.push_back(std::move(out));
}

void DataChannelTransport::HandleOpen(std::uint16_t stream, std::span<const std::uint8_t> body) {
  // A stream in use, or one we could not answer on, gets no new channel.
  if (channels_.contains(stream) || stream >= out_streams_) return;
  auto params = ParseDataChannelOpen(body);
  if (!params) return;
  Entry ch;
  ch.info.id = stream;
  ch.info.params = std::move(*params);
  static constexpr std::uint8_t kAck[1] = {kDataChannelAck};
  if (SendRaw(ch, kPpidDcep, kAck)) return;
  channels_.emplace(stream, ch);
  events_.push_back(DataChannelOpened{ch.info});
}

}  // namespace fernlight::webrtc
