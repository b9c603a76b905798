// A UDP socket's send side for runs of datagrams to one address, in as few system
// calls as the system allows: several messages a call (sendmmsg), and datagrams of
// one size as one message that the system cuts up again (UDP_SEGMENT on Linux,
// UDP_SEND_MSG_SIZE on Windows) where it takes that. A system that refuses the
// segmenting, at once or later (a route through a device without the offload, an
// older kernel, Wine), gets the same datagrams again one message each, and none
// after that is offered segmented.
//
// The choices are here; the system calls behind them are a DatagramSystem's
// (datagram_sender_posix.cpp and datagram_sender_windows.cpp make the real one
// over a socket), so the rules are tested with fakes anywhere. Not thread-safe:
// the socket's one owner calls it.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::webrtc {

using ByteView = std::span<const std::uint8_t>;

// One message of a send call: a single datagram, or datagrams that the system
// sends as one message cut into datagrams of segment bytes (all but the last
// exactly that long, the last not longer).
struct DatagramMessage {
  std::span<const ByteView> datagrams;
  std::size_t segment = 0;  // 0: one datagram, not segmented
};

// How a send call ended.
enum class DatagramSendStatus {
  kSent,            // every message given went
  kWouldBlock,      // the socket's buffer is full: the next message did not go
  kSegmentRefused,  // the system does not take the next message segmented
  kFailed,          // the next message was refused for itself
};
struct DatagramSendResult {
  std::size_t sent = 0;  // messages that went, from the first
  DatagramSendStatus status = DatagramSendStatus::kSent;
  base::Error error;  // what refused the next message, when one was refused
};

struct DatagramSystem {
  // Sends messages, in order, to one address: those that went and why the next
  // did not, if one did not.
  std::function<DatagramSendResult(const boost::asio::ip::udp::endpoint& to, std::span<const DatagramMessage>)> send;
  // Returns once the socket takes more; false when it will not.
  std::function<bool()> wait_writable;
  std::size_t max_messages = 1;  // a call's messages
  std::size_t max_segments = 0;  // a segmented message's datagrams; below 2: no segmenting
};

// Keeps a segmented message below what one UDP datagram carries in all.
inline constexpr std::size_t kMaxSegmentedBytes = 65000;

// What a Send did.
struct DatagramSendReport {
  std::size_t sent = 0;    // datagrams the system took
  std::size_t failed = 0;  // datagrams it did not
  base::Error error;       // the first refusal's, when one failed
};

struct DatagramSenderCounts {
  std::uint64_t calls = 0;             // send calls made
  std::uint64_t segmented = 0;         // segmented messages that went
  std::uint64_t segment_refusals = 0;  // times the system refused segmenting (once stops it)
  std::uint64_t waits = 0;             // waits for a full buffer
};

class DatagramSender {
 public:
  explicit DatagramSender(DatagramSystem system);

  // Every datagram to `to`, in order. A datagram refused for itself is counted in
  // the report and the ones after it still go; a full buffer is waited for.
  DatagramSendReport Send(const boost::asio::ip::udp::endpoint& to, std::span<const ByteView> datagrams);
  DatagramSendReport Send(const boost::asio::ip::udp::endpoint& to, ByteView datagram) {
    return Send(to, std::span(&datagram, 1));
  }

  bool Segmenting() const { return segmenting_; }
  const DatagramSenderCounts& Counts() const { return counts_; }

 private:
  // The datagrams from first on as messages, into messages_.
  void plan(std::span<const ByteView> datagrams);

  DatagramSystem system_;
  bool segmenting_ = false;
  DatagramSenderCounts counts_;
  std::vector<DatagramMessage> messages_;  // kept between calls: no allocation once grown
};

// The system's calls on an open UDP socket (its native handle), with segmenting
// where the system has it; the socket outlives the sender.
DatagramSystem SocketDatagramSystem(boost::asio::ip::udp::socket& socket);

}  // namespace fernlight::webrtc
