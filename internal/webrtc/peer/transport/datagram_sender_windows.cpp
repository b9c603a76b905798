// WSASendMsg with UDP_SEND_MSG_SIZE (Windows 10 2004 on, where the socket answers
// for the option) for runs of one size; a plain sendto for everything else, and
// everywhere the option is unknown (Wine among them).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/system_message_windows.h"
#include "internal/webrtc/peer/transport/datagram_sender.h"

// ws2ipdef.h's, which MinGW's headers lack.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

namespace fernlight::webrtc {

namespace {

constexpr std::size_t kSegmentsPerMessage = 64;

class socketCalls {
 public:
  explicit socketCalls(SOCKET s) : s_(s) {}

  DatagramSendResult send(const boost::asio::ip::udp::endpoint& to, std::span<const DatagramMessage> messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const DatagramMessage& m = messages[i];
      const int rc = m.segment > 0 ? sendSegmented(to, m) : plain(to, m.datagrams[0]);
      if (rc == 0) continue;
      DatagramSendResult r{i, DatagramSendStatus::kFailed, base::NewError("send: " + base::SystemMessage(DWORD(rc)))};
      if (rc == WSAEWOULDBLOCK) {
        r.status = DatagramSendStatus::kWouldBlock;
      } else if (m.segment > 0 && (rc == WSAEINVAL || rc == WSAEOPNOTSUPP || rc == WSAENOPROTOOPT)) {
        r.status = DatagramSendStatus::kSegmentRefused;
      }
      return r;
    }
    return {messages.size()};
  }

  bool waitWritable() {
    WSAPOLLFD p{};
    p.fd = s_;
    p.events = POLLWRNORM;
    return ::WSAPoll(&p, 1, -1) > 0 && (p.revents & POLLNVAL) == 0;
  }

 private:
  int plain(const boost::asio::ip::udp::endpoint& to, ByteView d) {
    const int n = ::sendto(s_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0, to.data(),
                           static_cast<int>(to.size()));
    return n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  }

  int sendSegmented(const boost::asio::ip::udp::endpoint& to, const DatagramMessage& m) {
    buffers_.resize(m.datagrams.size());
    for (std::size_t i = 0; i < m.datagrams.size(); ++i) {
      buffers_[i].buf = reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(m.datagrams[i].data()));
      buffers_[i].len = static_cast<ULONG>(m.datagrams[i].size());
    }
    std::memset(control_.bytes, 0, sizeof control_.bytes);
    WSAMSG msg{};
    msg.name = const_cast<sockaddr*>(to.data());
    msg.namelen = static_cast<INT>(to.size());
    msg.lpBuffers = buffers_.data();
    msg.dwBufferCount = static_cast<DWORD>(buffers_.size());
    msg.Control.buf = reinterpret_cast<CHAR*>(control_.bytes);
    msg.Control.len = sizeof control_.bytes;
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEND_MSG_SIZE;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    const DWORD segment = static_cast<DWORD>(m.segment);
    std::memcpy(WSA_CMSG_DATA(c), &segment, sizeof segment);
    DWORD sent = 0;
    return ::WSASendMsg(s_, &msg, 0, &sent, nullptr, nullptr) == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  }

  struct control {
    alignas(WSACMSGHDR) unsigned char bytes[WSA_CMSG_SPACE(sizeof(DWORD))];
  };
  SOCKET s_;
  std::vector<WSABUF> buffers_;
  control control_{};
};

// Where the system cuts messages into datagrams, the socket answers for the option.
bool segmentingKnown(SOCKET s) {
  DWORD value = 0;
  int len = sizeof value;
  return ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&value), &len) == 0;
}

}  // namespace

DatagramSystem SocketDatagramSystem(boost::asio::ip::udp::socket& socket) {
  const SOCKET s = socket.native_handle();
  auto calls = std::make_shared<socketCalls>(s);
  DatagramSystem d;
  d.send = [calls](const boost::asio::ip::udp::endpoint& to, std::span<const DatagramMessage> m) {
    return calls->send(to, m);
  };
  d.wait_writable = [calls] { return calls->waitWritable(); };
  d.max_messages = 16;
  d.max_segments = segmentingKnown(s) ? kSegmentsPerMessage : 0;
  return d;
}

}  // namespace fernlight::webrtc
