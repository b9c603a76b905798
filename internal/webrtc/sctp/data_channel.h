// WebRTC data channels (RFC 8831) over one SCTP association, opened with the Data
// Channel Establishment Protocol (RFC 8832). The viewer opens channels; this side
// answers each DATA_CHANNEL_OPEN with DATA_CHANNEL_ACK. Sans I/O like the
// association beneath it (see sctp_association.h for which thread calls what):
// the owner feeds packets and time, packets leave through the sink, and events
// are drained with PollEvent. Every call belongs to the owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/sctp/sctp_association.h"

namespace fernlight::webrtc {

// Payload protocol identifiers of WebRTC.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinaryPartial = 52;  // deprecated; refused
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringPartial = 54;  // deprecated; refused
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

// What a DATA_CHANNEL_OPEN carries. Partial reliability: at most one of the two limits.
struct DataChannelParams {
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_lifetime_ms;
  std::uint16_t priority = 256;  // RFC 8832's "normal"
};

struct DataChannelInfo {
  std::uint16_t id = 0;  // the SCTP stream, both ways
  DataChannelParams params;
};

// DCEP's two messages, for tests and for the transport itself.
std::vector<std::uint8_t> EncodeDataChannelOpen(const DataChannelParams& params);
base::Result<DataChannelParams> ParseDataChannelOpen(std::span<const std::uint8_t> message);
inline constexpr std::uint8_t kDataChannelAck = 0x02;
inline constexpr std::uint8_t kDataChannelOpen = 0x03;

// The SCTP association is up.
struct DataChannelTransportConnected {};
// The association ended (no error: the peer shut it down); every channel with it.
struct DataChannelTransportClosed {
  base::Error reason;
};
// A channel is open: one the peer opened, or (tests) one this side opened.
struct DataChannelOpened {
  DataChannelInfo channel;
};
struct DataChannelMessage {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> data;
  bool is_text = false;
};
// The channel is closed (both directions of its stream were reset); its id is free.
struct DataChannelClosed {
  std::uint16_t id = 0;
};
// The channel's buffered amount went down to amount.
struct DataChannelBufferedAmountLow {
  std::uint16_t id = 0;
  std::size_t amount = 0;
};

using DataChannelEvent = std::variant<DataChannelTransportConnected, DataChannelTransportClosed, DataChannelOpened,
                                      DataChannelMessage, DataChannelClosed, DataChannelBufferedAmountLow>;

class DataChannelTransport {
 public:
  enum class ChannelState { kOpen, kClosing };

  struct Options {
    SctpOptions sctp;
    // The DTLS client opens channels on even streams, the server on odd ones
    // (RFC 8832). This side answers with a=setup:active, so it is the client.
    bool dtls_client = true;
  };

  static base::Result<std::unique_ptr<DataChannelTransport>> Create(const Options& options,
                                                                    SctpAssociation::PacketSink sink);
  ~DataChannelTransport();
  DataChannelTransport(const DataChannelTransport&) = delete;
  DataChannelTransport& operator=(const DataChannelTransport&) = delete;

  // Starts the association (once DTLS is up).
  base::Error Start(base::MonoTime now);
  void HandleInput(std::span<const std::uint8_t> packet);
  std::optional<base::MonoTime> NextTimeout() const;
  void HandleTimeout(base::MonoTime now);

  // One message on an open channel: text (PPID 51) or binary (53); an empty one goes
  // as a single zero byte with PPID 56 or 57. Longer than the peer accepts: refused.
  base::Error Send(std::uint16_t id, std::span<const std::uint8_t> data, bool is_text);
  // The same with the caller's buffer, which SCTP queues itself rather than a copy
  // (SctpAssociation::SendBuffer); SpareBuffer gives sent messages' buffers back.
  base::Error SendBuffer(std::uint16_t id, std::vector<std::uint8_t>&& data, bool is_text);
  std::vector<std::uint8_t> SpareBuffer();
  // Bytes handed to Send on this channel that usrsctp has not taken yet (an empty
  // message counts its one padding byte while it waits).
  std::size_t BufferedAmount(std::uint16_t id) const;

  // Closes the channel by resetting our outgoing stream once its queue has gone to
  // usrsctp; DataChannelClosed follows when the peer has reset its side too.
  base::Error CloseChannel(std::uint16_t id);

  std::optional<ChannelState> State(std::uint16_t id) const;
  std::optional<DataChannelInfo> Channel(std::uint16_t id) const;

  // Aborts the association; no events follow.
  void Close();

  std::optional<DataChannelEvent> PollEvent();

  bool connected() const;
  SctpAssociation& association() { return *sctp_; }

  // For tests only: the product never opens channels, the viewer does. Sends
  // DATA_CHANNEL_OPEN on the lowest free stream of this side's parity; the channel
  // is open at once and sends ordered until the peer's ACK arrives.
  base::Result<std::uint16_t> OpenChannelForTesting(const DataChannelParams& params);

 private:
  struct Entry {
    DataChannelInfo info;
    ChannelState state = ChannelState::kOpen;
    bool acked = true;  // false while our own OPEN waits for its ACK
    bool outgoing_reset_asked = false;
    bool outgoing_reset_done = false;
    bool incoming_reset_seen = false;
  };

  DataChannelTransport(const Options& options, std::unique_ptr<SctpAssociation> sctp);
  // Turns what the association reported into channel events.
  void Pump();
  void HandleMessage(SctpMessage&& m);
  void HandleOpen(std::uint16_t stream, std::span<const std::uint8_t> body);
  void MaybeFinishClose(std::uint16_t id);
  SctpSendOptions SendOptions(const Entry& ch, std::uint32_t ppid) const;
  base::Error SendRaw(const Entry& ch, std::uint32_t ppid, std::span<const std::uint8_t> data);

  Options options_;
  std::unique_ptr<SctpAssociation> sctp_;
  std::map<std::uint16_t, Entry> channels_;
  std::deque<DataChannelEvent> events_;
  std::uint16_t out_streams_ = 0;
  std::uint16_t in_streams_ = 0;
};

}  // namespace fernlight::webrtc
