// SRTP-protected H.264-sized RTP packets (1200-byte payloads) sent by one
// sender: how many per second go through protect and sendto on a loopback UDP
// socket to a receiver socket, and the sender's CPU time per 1 Mbit/s, printed
// beside the same figures for libsrtp2's protect loop alone, the limit. Prints
// figures and never judges them.
//
//   srtp_bench [--quick]
//
// The sender hands each packet to a PacketSink; "protect + sendto" is one sink.
// The third figure is the product's own send path: a PeerConnection with a video
// track answers the in-process viewer's end the tests use (FakeOfferer, video
// only: a controlling ICE agent on a loopback socket, DTLS as the server, SRTP
// to unprotect and count), and the same packets go through LocalTrack::WriteRtpBatch,
// a frame's eight at a time, as a peer sends an access unit.
// Its CPU time is the whole process's minus the offerer thread's, since the
// connection works on threads of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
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

#include "internal/base/clock.h"
#include "internal/base/thread.h"
#include "internal/webrtc/core/fake_offerer.h"
#include "internal/webrtc/dtls/srtp_session.h"
#include "internal/webrtc/peer/peer_connection.h"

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
  const auto cpu0 = base::ThreadCPUTime();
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
  f.cpu_seconds = std::chrono::duration<double>(base::ThreadCPUTime() - cpu0).count();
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

// The offerer thread's CPU time so far; none when the thread does not answer.
std::optional<base::Duration> offererCPU(testing::FakeOfferer& off) {
  auto p = std::make_shared<std::promise<base::Duration>>();
  std::future<base::Duration> f = p->get_future();
  off.Post([p] { p->set_value(base::ThreadCPUTime()); });
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Blocks while more than window packets written are neither received nor
// given up; a stall of 20 ms gives up on what is in flight (lost on loopback).
void waitWindow(testing::FakeOfferer& off, std::uint64_t written, std::uint64_t window, std::uint64_t& forgiven) {
  if (written <= window) return;
  const std::uint64_t needed = written - window;
  if (off.ReceivedRtp().packets + forgiven >= needed) return;
  if (!off.WaitRtpReceived(needed - forgiven, std::chrono::milliseconds(20))) {
    forgiven = written - std::min(written, off.ReceivedRtp().packets);
  }
}

struct peerFigures {
  figures f;
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  std::uint64_t written = 0;
  bool processCPU = false;                      // the offerer thread's time could not be taken off
  std::chrono::steady_clock::duration setup{};  // from the offer to the connected state
};

// The same packets through one PeerConnection's video track to the in-process
// viewer's end, which offers the video alone; an error when the two do not
// connect within ten seconds.
base::Result<peerFigures> runPeer(std::chrono::duration<double> length) {
  base::Result<std::unique_ptr<testing::FakeOfferer>> made = testing::FakeOfferer::Create({.data_channel = false});
  if (!made) return base::Fail(made.error());
  std::unique_ptr<testing::FakeOfferer> offerer = std::move(*made);  // outlives the connection
  testing::FakeOfferer& off = *offerer;

  PeerConnectionConfig cfg;
  cfg.host_addresses = std::vector<std::string>{"127.0.0.1"};
  base::Result<std::unique_ptr<PeerConnection>> pcMade = PeerConnection::Create(std::move(cfg));
  if (!pcMade) return base::Fail(pcMade.error());
  std::unique_ptr<PeerConnection> pc = std::move(*pcMade);
  pc->OnLocalCandidate(
      [&off](std::optional<IceCandidateInit> c) { off.AddCandidate(c ? c->candidate : std::string()); });
  const auto offered = std::chrono::steady_clock::now();
  if (base::Error err = pc->SetRemoteOffer(off.Offer())) return base::Fail(err);
  base::Result<LocalTrack> track = pc->AddTrack(TrackKind::kVideo, "video", "screen");
  if (!track) return base::Fail(track.error());
  base::Result<std::string> answer = pc->CreateAnswer();
  if (!answer) return base::Fail(answer.error());
  if (base::Error err = off.SetAnswer(*answer)) return base::Fail(err);

  peerFigures pf;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (!off.WaitConnected(std::chrono::seconds(10))) {
    const std::string why = off.Failure();
    return base::Fail(base::NewError(why.empty() ? "not connected within 10 s" : why));
  }
  while (pc->State() != PeerConnectionState::kConnected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pc->State() != PeerConnectionState::kConnected) {
    return base::Fail(
        base::NewError(fmt::format("the peer connection is {} after 10 s", PeerConnectionStateName(pc->State()))));
  }
  pf.setup = std::chrono::steady_clock::now() - offered;

  const std::vector<std::uint8_t> plain = samplePacket();
  const std::span<const std::uint8_t> payload(plain.data() + kHeader, kPayload);
  constexpr std::uint64_t kWindow = 512;
  std::uint64_t forgiven = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  const testing::FakeOfferer::RtpCounts rx0 = off.ReceivedRtp();
  const std::optional<base::Duration> offCpu0 = offererCPU(off);
  const auto cpu0 = base::ProcessCPUTime();
  const auto t0 = std::chrono::steady_clock::now();
  auto t = t0;
  while (t - t0 < length) {
    // Eight packets a frame at 30 frames/s, each frame one batch as the peer
    // sends an access unit.
    for (int i = 0; i < 8; ++i) {
      waitWindow(off, pf.written, kWindow, forgiven);
      RtpBatch batch = track->NewBatch();
      for (int j = 0; j < 8; ++j) batch.Add(seq++, ts, j == 7, payload);
      if (base::Error err = track->WriteRtpBatch(std::move(batch))) return base::Fail(err);
      pf.written += 8;
      ts += 3000;
    }
    t = std::chrono::steady_clock::now();
  }
  // What is still on its way arrives, or is lost.
  const auto drainEnd = t + std::chrono::milliseconds(200);
  for (std::uint64_t last = off.ReceivedRtp().packets; std::chrono::steady_clock::now() < drainEnd;) {
    if (off.ReceivedRtp().packets - rx0.packets >= pf.written) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (off.ReceivedRtp().packets == last) break;
    last = off.ReceivedRtp().packets;
  }
  t = std::chrono::steady_clock::now();
  const auto cpu1 = base::ProcessCPUTime();
  const std::optional<base::Duration> offCpu1 = offererCPU(off);
  const testing::FakeOfferer::RtpCounts rx1 = off.ReceivedRtp();
  pf.f.packets = rx1.packets - rx0.packets;
  pf.f.wire_bytes = rx1.bytes - rx0.bytes;
  pf.f.seconds = std::chrono::duration<double>(t - t0).count();
  base::Duration cpu = cpu1 - cpu0;
  if (offCpu0 && offCpu1) {
    cpu -= *offCpu1 - *offCpu0;
  } else {
    pf.processCPU = true;
  }
  pf.f.cpu_seconds = std::chrono::duration<double>(cpu).count();
  pf.profile = off.Profile().value_or(SrtpProfile::kAeadAes128Gcm);
  pc.reset();  // closes first, while the offerer still listens
  return pf;
}

void printPeer(const peerFigures& p) {
  print("one peer connection on loopback", p.f,
        fmt::format(", {:.1f}% of {} written delivered{}",
                    p.written ? 100.0 * static_cast<double>(p.f.packets) / static_cast<double>(p.written) : 0.0,
                    p.written, p.processCPU ? ", cpu is the whole process's" : ""));
  fmt::print("  set-up: connected {:.1f} ms after the offer (SRTP initialised at start-up)\n",
             std::chrono::duration<double, std::milli>(p.setup).count());
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  // Once for the program, before any connection is made.
  if (base::Error err = InitSrtp()) {
    std::fprintf(stderr, "srtp_bench: %s\n", err.Text().c_str());
    return 1;
  }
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
  fmt::print(
      "  (Mbit/s counts SRTP bytes on the wire, without IP and UDP headers; cpu is the sender thread's,\n"
      "   for the peer connection the process's minus the offerer thread's)\n");
  // The peer first: its figure goes with the profile its handshake chose.
  const std::chrono::duration<double> peerLength = quick ? std::chrono::milliseconds(800) : std::chrono::seconds(3);
  const base::Result<peerFigures> peer = runPeer(peerLength);
  bool peerPrinted = false;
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

    // The receiver counts what arrives until a one-byte datagram says stop. It
    // runs io on a thread of its own, so that stopping io ends it when that
    // datagram never comes; what waits after one arrival is read at once.
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> done{false};
    std::vector<std::uint8_t> rxBuf(2048);
    udp::endpoint from;
    std::function<void()> receive = [&] {
      receiver.async_receive_from(asio::buffer(rxBuf), from, [&](boost::system::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) return;
        for (;;) {
          if (!ec || ec == asio::error::message_size) {
            if (n == 1) {
              done = true;
              return;
            }
            received.fetch_add(1, std::memory_order_relaxed);
          }
          if (receiver.available(ec) == 0 || ec) break;
          n = receiver.receive_from(asio::buffer(rxBuf), from, 0, ec);
        }
        receive();
      });
    };
    receive();
    io.restart();
    base::Thread rx("srtp bench receiver", [&] { io.run(); });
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
      io.stop();
      return 1;  // rx is joined on the way out
    }
    rx.Join();
    print("protect + sendto on loopback", f,
          fmt::format(", {:.1f}% received",
                      100.0 * static_cast<double>(received.load()) / static_cast<double>(f.packets)));
    if (peer && peer->profile == profile) {
      printPeer(*peer);
      peerPrinted = true;
    }
  }
  if (!peer) {
    fmt::print("peer connection: figure unavailable: {}\n", peer.error().Text());
  } else if (!peerPrinted) {
    fmt::print("{}\n", SrtpProfileName(peer->profile));
    printPeer(*peer);
  }
  return 0;
}
