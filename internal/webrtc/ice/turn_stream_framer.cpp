#include "internal/webrtc/ice/turn_stream_framer.h"

#include <fmt/format.h>

#include "internal/base/byte_order.h"

namespace fernlight::webrtc {
namespace {

constexpr std::size_t kStunHeader = 20;
constexpr std::size_t kChannelHeader = 4;

}  // namespace

void TurnStreamFramer::Append(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // Drop what has been handed out before growing, so the buffer stays near one message.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= 4096)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<TurnStreamFrame>> TurnStreamFramer::Next() {
  if (failed_) return base::Fail(failed_);
  const std::uint8_t* p = buffer_.data() + start_;
  const std::size_t have = buffer_.size() - start_;
  if (have < 4) return std::nullopt;

  TurnStreamFrame frame;
  std::size_t whole = 0;  // bytes the message takes on the stream
  std::size_t size = 0;   // bytes of the message itself
  const std::span<const std::uint8_t> head(p, have);
  const std::size_t length = base::byteorder::Get16(head, 2);
  if ((p[0] & 0xC0) == 0x00) {
    frame.kind = TurnStreamFrame::Kind::kStun;
    if (have < 8) return std::nullopt;
    const bool cookie = p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
    if (!cookie || length % 4 != 0) {
      failed_ = base::NewError("TURN stream: garbage where a STUN message should start");
      return base::Fail(failed_);
    }
    size = whole = kStunHeader + length;
  } else if (p[0] >= 0x40 && p[0] <= 0x4F) {
    frame.kind = TurnStreamFrame::Kind::kChannelData;
    const std::uint16_t channel = base::byteorder::Get16(head, 0);
    if (channel_known_ && !channel_known_(channel)) {
      failed_ = base::NewError(fmt::format("TURN stream: ChannelData on unbound channel 0x{:04x}", channel));
      return base::Fail(failed_);
    }
    size = kChannelHeader + length;
    whole = (size + 3) & ~std::size_t(3);
  } else {
    failed_ =
        base::NewError(fmt::format("TURN stream: garbage (first byte 0x{:02x}) where a message should start", p[0]));
    return base::Fail(failed_);
  }
  if (size > max_message_) {
    failed_ =
        base::NewError(fmt::format("TURN stream: a message of {} bytes is above the limit of {}", size, max_message_));
    return base::Fail(failed_);
  }
  if (have < whole) return std::nullopt;
  frame.bytes.assign(p, p + size);
  start_ += whole;
  return frame;
}

void TurnStreamFramer::PadChannelData(std::vector<std::uint8_t>& message) {
  message.resize((message.size() + 3) & ~std::size_t(3), 0);
}

}  // namespace fernlight::webrtc
