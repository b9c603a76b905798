// SRTP-protected H.264-sized RTP packets (1200-byte payloads) sent by one
// sender: how many per second go through protect and sendto on a loopback UDP
// socket to a receiver socket, and the sender's CPU time per 1 Mbit/s, printed
// beside the same figures for libsrtp2's protect loop alone, the limit. Prints
// figures and never judges them.
//
//   srtp_bench [--quick]
//
// The sender hands each packet to a PacketSink; "protect + sendto" is one sink,
// and the peer connection's own send path can become another without touching
// the loop or the figures.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include "internal/webrtc/srtp_session.h"
#include "internal/webrtc/thread_cpu_time.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace fernlight;
using namespace fernlight::webrtc;

constexpr std::size_t kPayload = 1200;
constexpr std::size_t kHeader = 12;

// Where the sender's packets go. buffer[0, length) is a plain RTP packet with
// kSrtpMaxTrailer bytes of room after it; Send returns the bytes put on the wire.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual base::Result<std::size_t> Send(std::span<std::uint8_t> buffer, std::size_t length) = 0;
};

// libsrtp2's protect and nothing else: the limit.
class ProtectOnly final : public PacketSink {
 public:
  explicit ProtectOnly(SrtpSession& s) : srtp_(s) {}
  base::Result<std::size_t> Send(std::span<std::uint8_t> buffer, std::size_t length) override {
    return srtp_.ProtectRtp(buffer, length);
  }

 private:
  SrtpSession& srtp_;
};

// Protect, then one sendto on a UDP socket.
class ProtectAndSend final : public PacketSink {
 public:
  ProtectAndSend(SrtpSession& s, udp::socket& socket, udp::endpoint to) : srtp_(s), socket_(socket), to_(to) {}
  base::Result<std::size_t> Send(std::span<std::uint8_t> buffer, std::size_t length) override {
    auto n = srtp_.ProtectRtp(buffer, length);
    if (!n) return n;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(buffer.data(), *n), to_, 0, ec);
    // A full socket buffer on loopback (ENOBUFS) is a lost packet, not a failure.
    return *n;
  }

 private:
  SrtpSession& srtp_;
  udp::socket& socket_;
  udp::endpoint to_;
};

struct figures {
  std::uint64_t packets = 0;
  std::uint64_t wire_bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};

// One H.264 FU-A fragment's worth: a fixed RTP header and 1200 bytes of payload
// that look like coded video.
std::vector<std::uint8_t> samplePacket() {
  std::vector<std::uint8_t> p(kHeader + kPayload);
  const std::uint8_t header[kHeader] = {0x80, 102, 0, 0, 0, 0, 0, 0, 0x1E, 0x2D, 0x3C, 0x4B};
  std::memcpy(p.data(), header, kHeader);
  RAND_bytes(p.data() + kHeader, static_cast<int>(kPayload));
  p[kHeader] = 28 | 0x60;  // FU indicator: NRI 3, type 28
  p[kHeader + 1] = 5;      // FU header: an IDR slice's middle fragment
  return p;
}

figures run(PacketSink& sink, std::chrono::duration<double> length) {
  const std::vector<std::uint8_t> plain = samplePacket();
  std::vector<std::uint8_t> buffer(plain.size() + kSrtpMaxTrailer);
  figures f;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  const auto cpu0 = ThreadCPUTime();
  const auto t0 = std::chrono::steady_clock::now();
  auto t = t0;
  while (t - t0 < length) {
    for (int i = 0; i < 64; ++i) {
      std::memcpy(buffer.data(), plain.data(), plain.size());
      buffer[2] = static_cast<std::uint8_t>(seq >> 8);
      buffer[3] = static_cast<std::uint8_t>(seq);
      buffer[4] = static_cast<std::uint8_t>(ts >> 24);
      buffer[5] = static_cast<std::uint8_t>(ts >> 16);
      buffer[6] = static_cast<std::uint8_t>(ts >> 8);
      buffer[7] = static_cast<std::uint8_t>(ts);
      ++seq;
      if (seq % 8 == 0) ts += 3000;  // eight packets a frame at 30 frames/s
      auto n = sink.Send(buffer, plain.size());
      if (!n) {
        std::fprintf(stderr, "srtp_bench: %s\n", n.error().Text().c_str());
        std::exit(1);
      }
      ++f.packets;
      f.wire_bytes += *n;
    }
    t = std::chrono::steady_clock::now();
  }
  f.seconds = std::chrono::duration<double>(t - t0).count();
  f.cpu_seconds = std::chrono::duration<double>(ThreadCPUTime() - cpu0).count();
  return f;
}

void print(std::string_view label, const figures& f, std::string_view extra = {}) {
  const double mbit = static_cast<double>(f.wire_bytes) * 8 / 1e6;
  const double perMbit = f.cpu_seconds / mbit;  // CPU seconds per megabit = per second at 1 Mbit/s
  fmt::print("  {:<34} {:>9.0f} packets/s {:>8.0f} Mbit/s   cpu per 1 Mbit/s: {:>7.2f} us/s ({:.4f}% of a core){}\n",
             label, f.packets / f.seconds, mbit / f.seconds, perMbit * 1e6, perMbit * 100, extra);
}

SrtpKeys randomKeys(SrtpProfile profile) {
  SrtpKeys k;
  k.profile = profile;
  for (auto* v : {&k.client_key, &k.server_key}) v->resize(SrtpKeyLength(profile));
  for (auto* v : {&k.client_salt, &k.server_salt}) v->resize(SrtpSaltLength(profile));
  for (auto* v : {&k.client_key, &k.server_key, &k.client_salt, &k.server_salt}) {
    RAND_bytes(v->data(), static_cast<int>(v->size()));
  }
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const std::chrono::duration<double> length = quick ? std::chrono::milliseconds(150) : std::chrono::seconds(2);

  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  boost::system::error_code ignored;
  receiver.set_option(asio::socket_base::receive_buffer_size(8 << 20), ignored);
  udp::socket sender(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  sender.set_option(asio::socket_base::send_buffer_size(8 << 20), ignored);
  const udp::endpoint to = receiver.local_endpoint();

  fmt::print("srtp_bench: RTP packets with {}-byte H.264 payloads, one sender, loopback UDP{}\n", kPayload,
             quick ? " (quick)" : "");
  fmt::print("  (Mbit/s counts SRTP bytes on the wire, without IP and UDP headers; cpu is the sender thread's)\n");
  for (SrtpProfile profile : {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80}) {
    // A session of its own for each run: each starts again at sequence number 0.
    const auto newSession = [profile] {
      auto s = SrtpSession::Create(randomKeys(profile), DtlsRole::kClient);
      if (!s) {
        std::fprintf(stderr, "srtp_bench: %s\n", s.error().Text().c_str());
        std::exit(1);
      }
      return std::move(*s);
    };
    fmt::print("{}\n", SrtpProfileName(profile));
    SrtpSession limitSession = newSession();
    ProtectOnly limit(limitSession);
    print("libsrtp2 protect loop (limit)", run(limit, length));

    // The receiver counts what arrives until a one-byte datagram says stop.
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread rx([&] {
      std::vector<std::uint8_t> buf(2048);
      udp::endpoint from;
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = receiver.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec && ec != asio::error::message_size) continue;
        if (n == 1) break;
        received.fetch_add(1, std::memory_order_relaxed);
      }
      done = true;
    });
    SrtpSession udpSession = newSession();
    ProtectAndSend udpSink(udpSession, sender, to);
    const figures f = run(udpSink, length);
    for (int i = 0; i < 2000 && !done; ++i) {
      const std::uint8_t stop = 0xFF;
      sender.send_to(asio::buffer(&stop, 1), to, 0, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
      std::fprintf(stderr, "srtp_bench: the receiver did not stop\n");
      rx.detach();
      return 1;
    }
    rx.join();
    print("protect + sendto on loopback", f,
          fmt::format(", {:.1f}% received", 100.0 * static_cast<double>(received.load()) / static_cast<double>(f.packets)));
  }
  return 0;
}
