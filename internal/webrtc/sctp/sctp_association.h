// One SCTP association carried over DTLS (RFC 8261), on usrsctp with AF_CONN
// addresses, as close to sans I/O as usrsctp allows: the owner feeds it the SCTP
// packets that DTLS decrypted (HandleInput) and the time (HandleTimeout at
// NextTimeout), SCTP packets to send come out through the packet callback, and
// events are drained with PollEvent.
//
// Threads. usrsctp is process-wide: it is started once for the process without
// its timer thread, and its one clock is advanced by whichever association's
// HandleTimeout runs (each caller only adds the time since the last advance). A
// timer of association B may therefore fire, and produce B's packets, on the
// thread of association A; those packets wait in B's own locked outbox until B's
// owner calls B again (at the latest at B's NextTimeout, never more than kTick
// away). Apart from that every public call belongs to the owner's thread: one
// thread at a time per association. The packet callback and the events are only
// ever delivered on the owner's thread, from inside its own calls, with no lock
// held. The packet callback must not call back into the association or into
// usrsctp at all (hand the packet to DTLS, or queue it): the association's own
// packets reach it straight from usrsctp's callback, inside usrsctp, without a
// copy of ours. usrsctp's callback hands a packet of another association (its
// timers, fired on this thread) to that one's outbox under a lock and never
// calls usrsctp; no lock of ours is held while usrsctp is called.
//
// Teardown. Close (or the destructor) closes the socket with an abort, then takes
// the association's address out of the table through which usrsctp's callback
// finds an outbox, then deregisters the address with usrsctp. Addresses are never
// reused, so a late callback for a closed association finds nothing and drops
// the packet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/api/connection_types.h"

namespace fernlight::webrtc {

// SDP's default a=sctp-port.
inline constexpr std::uint16_t kSctpDefaultPort = 5000;
// What a peer accepts when its SDP has no a=max-message-size (RFC 8841).
inline constexpr std::size_t kSctpDefaultRemoteMaxMessageSize = 65536;
// The largest message this side accepts (our a=max-message-size); bigger ones are dropped.
inline constexpr std::size_t kSctpMaxReceiveMessageSize = 256 * 1024;
// Outgoing and incoming streams asked for.
inline constexpr std::uint16_t kSctpStreams = 1024;

struct SctpOptions {
  std::uint16_t local_port = kSctpDefaultPort;   // our SDP's sctp-port
  std::uint16_t remote_port = kSctpDefaultPort;  // the peer's SDP's sctp-port
  // The peer's a=max-message-size: Send refuses longer messages. 0: the peer sets no limit.
  std::size_t remote_max_message_size = kSctpDefaultRemoteMaxMessageSize;
  // Our own limit; longer incoming messages are dropped whole.
  std::size_t max_receive_message_size = kSctpMaxReceiveMessageSize;
  std::uint16_t streams = kSctpStreams;
  // Stands in for usrsctp's refusal of a piece of a message, for tests: given
  // the piece's stream and length, an errno to refuse it with, or 0 to hand it
  // to usrsctp.
  std::function<int(std::uint16_t stream, std::size_t length)> refuse_piece;
};

// How one message is sent. Partial reliability: at most one of max_retransmits and
// max_lifetime; neither is fully reliable.
struct SctpSendOptions {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::chrono::milliseconds> max_lifetime;
};

// The association is up; stream counts as negotiated.
struct SctpConnected {
  std::uint16_t outbound_streams = 0;
  std::uint16_t inbound_streams = 0;
};

// The association ended: no error for an orderly shutdown by the peer, else why
// (could not be set up, aborted, lost). Nothing more happens afterwards.
struct SctpClosed {
  base::Error reason;
};

// One whole incoming message.
struct SctpMessage {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  std::vector<std::uint8_t> data;
};

// The peer reset its outgoing stream (our incoming one): it closed its side.
struct SctpIncomingStreamReset {
  std::uint16_t stream = 0;
};

// Our ResetStream of this outgoing stream finished; ok is false when the peer
// refused it or it failed.
struct SctpOutgoingStreamReset {
  std::uint16_t stream = 0;
  bool ok = true;
};

// Bytes of a stream still waiting in this association's own queue went down
// (they were handed to usrsctp's send buffer); amount is what is left.
struct SctpBufferedAmountLow {
  std::uint16_t stream = 0;
  std::size_t amount = 0;
};

using SctpEvent = std::variant<SctpConnected, SctpClosed, SctpMessage, SctpIncomingStreamReset, SctpOutgoingStreamReset,
                               SctpBufferedAmountLow>;

class SctpAssociation {
 public:
  // One SCTP packet for DTLS to send. Called only on the owner's thread, from inside
  // one of its calls.
  using PacketSink = std::function<void(std::span<const std::uint8_t>)>;

  // usrsctp's own timers run in steps of this size, as its timer thread would.
  static constexpr base::Duration kTick = std::chrono::milliseconds(10);
  // usrsctp's send buffer per association, at most. Messages beyond it wait in
  // our own queue, which is what BufferedAmount counts. It starts at
  // kMinSendBuffer and then holds what the link carries in its least round
  // trip and kPaceHeadroom more (at least kMinSendBuffer), measured over
  // kPaceWindow while our queue had something waiting; so little waits
  // where BufferedAmount does not see it.
  static constexpr std::size_t kSendBuffer = 1024 * 1024;
  static constexpr std::size_t kMinSendBuffer = 64 * 1024;
  static constexpr base::Duration kPaceHeadroom = std::chrono::milliseconds(100);
  static constexpr base::Duration kPaceWindow = std::chrono::milliseconds(500);
  static constexpr std::size_t kReceiveBuffer = 1024 * 1024;

  // Makes the socket, sets it up and binds it; nothing is sent before Start.
  static base::Result<std::unique_ptr<SctpAssociation>> Create(const SctpOptions& options, PacketSink sink);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Connects to the peer's port. WebRTC has both ends connect once DTLS is up.
  base::Error Start(base::MonoTime now);

  // One SCTP packet from DTLS. Garbage is dropped by usrsctp.
  void HandleInput(std::span<const std::uint8_t> packet);

  // While the association lives: at most kTick after the last Start or HandleTimeout.
  std::optional<base::MonoTime> NextTimeout() const;
  void HandleTimeout(base::MonoTime now);

  // Queues one message (not empty, at most the peer's maximum) and hands as much of
  // the queue to usrsctp as its send buffer takes. Refused before the association
  // is up, after it ended, on a stream being reset or past the stream count, and
  // when usrsctp refuses it for another reason than a full buffer. A message
  // that usrsctp refuses after it took a part of it cannot be ended there, so
  // that the stream's next message would be joined onto it: the association
  // is then aborted (SctpClosed says why) and the refusal returned.
  base::Error Send(const SctpSendOptions& options, std::span<const std::uint8_t> data);
  // The same with a buffer of the caller's, which is queued itself where usrsctp
  // does not take the message at once; once usrsctp has it all, the buffer is
  // kept for SpareBuffer.
  base::Error SendBuffer(const SctpSendOptions& options, std::vector<std::uint8_t>&& data);
  // An empty buffer with the capacity of a sent message's, where one is kept
  // (else a new one): messages reuse their storage instead of allocating anew.
  std::vector<std::uint8_t> SpareBuffer();

  // Bytes of this stream's messages that Send accepted and usrsctp has not taken
  // yet (usrsctp's send buffer, at most kSendBuffer, is not counted).
  std::size_t BufferedAmount(std::uint16_t stream) const;

  // A look at the drain at now (see SctpDrain): the owner looks after each of
  // its calls, so that the time something waited ends where the far end's
  // acknowledgement came in.
  SctpDrain Drain(base::MonoTime now);

  // Resets our outgoing stream (closing a data channel); the reset goes out once the
  // stream's queued messages are in usrsctp, and SctpOutgoingStreamReset follows.
  // Send on the stream is refused until then.
  base::Error ResetStream(std::uint16_t stream);

  // Aborts the association (the abort goes out through the sink) and frees usrsctp's
  // side. No events follow. The destructor does the same but sends nothing.
  void Close();

  std::optional<SctpEvent> PollEvent();

  bool connected() const;
  bool closed() const;
  // Incoming messages dropped for being longer than our maximum.
  std::uint64_t dropped_messages() const;
  // What usrsctp's send buffer is set to now.
  std::size_t send_buffer() const;
  // usrsctp's smoothed round trip to the peer, as read at most kPaceWindow
  // ago; none before it has one.
  std::optional<base::Duration> RoundTrip() const;

 private:
  struct Impl;
  explicit SctpAssociation(std::unique_ptr<Impl> impl);
  base::Error Send(const SctpSendOptions& options, std::vector<std::uint8_t>&& owned,
                   std::span<const std::uint8_t> data);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernlight::webrtc
