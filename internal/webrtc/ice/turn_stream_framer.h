// TURN over TCP or TLS carries STUN messages and ChannelData messages back to back
// on one byte stream; this splits the stream into whole messages again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::webrtc {

struct TurnStreamFrame {
  enum class Kind { kStun, kChannelData };
  Kind kind = Kind::kStun;
  // The whole message: a STUN message with its 20-byte header, or a ChannelData
  // header and its data without the stream's padding.
  std::vector<std::uint8_t> bytes;
};

class TurnStreamFramer {
 public:
  // The largest message accepted, header included: a STUN message of 64 KiB
  // and the biggest ChannelData message fit.
  static constexpr std::size_t kDefaultMaxMessage = 65536 + 20;

  // channel_known, when given, tells whether a channel number is bound: a
  // ChannelData header on any other channel is garbage (text such as "HTTP/1.1"
  // would otherwise pass for one and stall the stream).
  explicit TurnStreamFramer(std::size_t max_message = kDefaultMaxMessage,
                            std::function<bool(std::uint16_t channel)> channel_known = {})
      : max_message_(max_message), channel_known_(std::move(channel_known)) {}

  // Appends bytes read from the stream.
  void Append(std::span<const std::uint8_t> bytes);

  // The next whole message, or nullopt until more bytes arrive. Garbage (neither a
  // STUN header nor a ChannelData header) or a message above the cap is an error
  // that sticks: the stream cannot be resynchronised.
  base::Result<std::optional<TurnStreamFrame>> Next();

  // Bytes held that do not form a whole message yet.
  std::size_t Buffered() const { return buffer_.size() - start_; }

  // Pads a ChannelData message to a multiple of four bytes, as streams need.
  static void PadChannelData(std::vector<std::uint8_t>& message);

 private:
  std::size_t max_message_;
  std::function<bool(std::uint16_t)> channel_known_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  base::Error failed_;
};

}  // namespace fernlight::webrtc
