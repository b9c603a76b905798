// sendmmsg, with UDP_SEGMENT (Linux 4.18 on) for runs of one size.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "internal/webrtc/peer/transport/datagram_sender.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace fernlight::webrtc {

namespace {

constexpr std::size_t kMessagesPerCall = 64;
constexpr std::size_t kSegmentsPerMessage = 64;  // the kernel's UDP_MAX_SEGMENTS

// The storage of one call, kept between calls so that a steady stream allocates
// nothing.
class socketCalls {
 public:
  explicit socketCalls(int fd) : fd_(fd) {}

  DatagramSendResult send(const boost::asio::ip::udp::endpoint& to, std::span<const DatagramMessage> messages) {
    std::size_t pieces = 0;
    for (const DatagramMessage& m : messages) pieces += m.datagrams.size();
    headers_.resize(messages.size());
    iov_.resize(pieces);
    control_.resize(messages.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const DatagramMessage& m = messages[i];
      msghdr& h = headers_[i].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(to.data());
      h.msg_namelen = static_cast<socklen_t>(to.size());
      h.msg_iov = &iov_[at];
      h.msg_iovlen = m.datagrams.size();
      for (ByteView d : m.datagrams) iov_[at++] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      if (m.segment > 0) {
        std::memset(control_[i].bytes, 0, sizeof control_[i].bytes);
        h.msg_control = control_[i].bytes;
        h.msg_controllen = sizeof control_[i].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(m.segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      headers_[i].msg_len = 0;
    }
    for (;;) {
      const int n = ::sendmmsg(fd_, headers_.data(), static_cast<unsigned>(messages.size()), 0);
      if (n >= 0) return {static_cast<std::size_t>(n)};
      const int e = errno;
      if (e == EINTR) continue;
      DatagramSendResult r{0, DatagramSendStatus::kFailed,
                           base::NewError("sendmmsg: " + std::system_category().message(e))};
      if (e == EAGAIN || e == EWOULDBLOCK) {
        r.status = DatagramSendStatus::kWouldBlock;
      } else if (messages[0].segment > 0 && (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
        // EIO: the route's device cannot checksum the segments; EINVAL: an older
        // kernel, or a segment above the route's MTU.
        r.status = DatagramSendStatus::kSegmentRefused;
      }
      return r;
    }
  }

  bool waitWritable() {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      const int n = ::poll(&p, 1, -1);
      if (n > 0) return (p.revents & POLLNVAL) == 0;  // an error shows in the next send
      if (n < 0 && errno != EINTR) return false;
    }
  }

 private:
  struct control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  int fd_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iov_;
  std::vector<control> control_;
};

// Whether the socket takes UDP_SEGMENT: a kernel without it does not know the option.
bool segmentingKnown(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

}  // namespace

DatagramSystem SocketDatagramSystem(boost::asio::ip::udp::socket& socket) {
  const int fd = socket.native_handle();
  auto calls = std::make_shared<socketCalls>(fd);
  DatagramSystem s;
  s.send = [calls](const boost::asio::ip::udp::endpoint& to, std::span<const DatagramMessage> m) {
    return calls->send(to, m);
  };
  s.wait_writable = [calls] { return calls->waitWritable(); };
  s.max_messages = kMessagesPerCall;
  s.max_segments = segmentingKnown(fd) ? kSegmentsPerMessage : 0;
  return s;
}

}  // namespace fernlight::webrtc
