// The receiving end of ldc_bench.mjs's RTP send runs: one native process that
// offers receive-only H.264 and a data channel (the test offerer's protocols,
// OffererCore), takes the SRTP that either answerer sends, unprotects and counts
// it, and sends each "rtp-mark N" text straight back so that a flood as fast as
// it is taken is paced by what arrived. Both senders meet the same receiver, and
// it reports its own processor time, so a run shows whether it was the limit.
//
//   webrtc_bench_receiver --address ADDR
//
// Everything runs on the main thread: one socket on ADDR (recvmmsg, a batch at a
// time), standard input for the driver's lines, the protocols' timers.
// Output, one JSON object a line: {"offer": SDP} first, then {"event": "connected"},
// {"event": "open"}, {"event": "rtp"} (the first RTP packet), {"failed": WHY}, and
// {"stats": {...}} for each request. Input: {"answer": SDP}, {"candidate": LINE},
// {"stats": true}; end of input ends it. The stats: packets, bytes (as on the
// wire), rejected (did not unprotect), datagrams (all that the socket gave), span_s (first to last packet), cpu_s and
// thread_cpu_s (the whole process's and this thread's processor time since the
// first packet).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"
#include "internal/webrtc/core/fake_offerer.h"
#include "internal/webrtc/dtls/srtp_session.h"

namespace {

using namespace fernlight;
using steady = std::chrono::steady_clock;

double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void emit(std::string_view key, contract::Value value) {
  std::string text = contract::Write(contract::Value::Object({{std::string(key), std::move(value)}}));
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct counts {
  std::uint64_t packets = 0, bytes = 0, rejected = 0;
  std::uint64_t datagrams = 0;  // all that the socket gave
  std::optional<steady::time_point> first;
  steady::time_point last;
  base::Duration cpu0{}, threadCpu0{};
};

class receiver {
 public:
  int Run(const std::string& address) {
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (sock_ < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      emit("failed", contract::Value("the socket on " + address + ": " + std::strerror(errno)));
      return 1;
    }
    // Room for a burst; where the system gives less, that is what there is.
    const int want = 8 << 20;
    if (::setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
      (void)::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    socklen_t len = sizeof sa;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len);
    const webrtc::Endpoint local(boost::asio::ip::make_address_v4(address), ntohs(sa.sin_port));

    webrtc::testing::FakeOffererOptions options;
    auto made = webrtc::testing::OffererCore::Create(options, local, base::MonoNow());
    if (!made) {
      emit("failed", contract::Value(made.error().Text()));
      return 1;
    }
    core_ = std::move(*made);
    core_->on_rtp = [this](std::size_t wire, std::optional<webrtc::ByteView> plain) { onRtp(wire, plain); };
    core_->on_message = [this](webrtc::ByteView data, bool isText) {
      const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      if (isText && text.starts_with("rtp-mark ")) core_->SendText(std::string(text), now_);
    };
    emit("offer", contract::Value(core_->Offer()));
    loop();
    ::close(sock_);
    return 0;
  }

 private:
  void onRtp(std::size_t wire, std::optional<webrtc::ByteView> plain) {
    if (!plain) {
      ++c_.rejected;
      return;
    }
    const auto t = steady::now();
    if (!c_.first) {
      c_.first = t;
      c_.cpu0 = base::ProcessCPUTime();
      c_.threadCpu0 = base::ThreadCPUTime();
      emit("event", contract::Value("rtp"));
    }
    c_.last = t;
    ++c_.packets;
    c_.bytes += wire;
  }

  void loop() {
    for (bool input = true; input;) {
      now_ = base::MonoNow();
      int timeout = 20;
      if (auto t = core_->NextDeadline()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t - now_).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, timeout));
      }
      std::array<pollfd, 2> fds{{{sock_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      now_ = base::MonoNow();
      if (fds[0].revents & POLLIN) receive();
      if (fds[1].revents & (POLLIN | POLLHUP)) input = readInput();
      now_ = base::MonoNow();
      core_->HandleTimeout(now_);
      flush();
    }
  }

  // What waits in the socket, a batch at a time, up to a bound so that the
  // timers and the driver's lines get their turn.
  void receive() {
    constexpr std::size_t kBatch = 64;
    static std::array<std::array<std::uint8_t, 2048>, kBatch> bufs;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    for (int round = 0; round < 16; ++round) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int n = ::recvmmsg(sock_, msgs.data(), kBatch, 0, nullptr);
      if (n <= 0) return;
      now_ = base::MonoNow();
      c_.datagrams += static_cast<std::uint64_t>(n);
      for (int i = 0; i < n; ++i) {
        webrtc::Endpoint ep(boost::asio::ip::address_v4(ntohl(from[i].sin_addr.s_addr)), ntohs(from[i].sin_port));
        core_->HandleDatagram(ep, webrtc::ByteView(bufs[i].data(), msgs[i].msg_len), now_);
      }
      flush();
      if (n < static_cast<int>(kBatch)) return;
    }
  }

  void flush() {
    while (auto d = core_->PollTransmit()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(d->to.port());
      to.sin_addr.s_addr = htonl(d->to.address().to_v4().to_uint());
      (void)::sendto(sock_, d->data.data(), d->data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (core_->Changes() == seen_) return;
    seen_ = core_->Changes();
    if (core_->Connected() && !connected_) {
      connected_ = true;
      emit("event", contract::Value("connected"));
    }
    if (core_->ChannelOpen() && !open_) {
      open_ = true;
      emit("event", contract::Value("open"));
    }
    if (!core_->Failure().empty() && !failed_) {
      failed_ = true;
      emit("failed", contract::Value(core_->Failure()));
    }
  }

  // False at the end of input.
  bool readInput() {
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EINTR;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      handleLine(line);
    }
    return true;
  }

  void handleLine(const std::string& line) {
    base::Result<contract::Value> v = contract::ParseJSON(line);
    if (!v) return emit("failed", contract::Value("unreadable input line: " + line.substr(0, 80)));
    if (const contract::Value* a = v->Find("answer")) {
      if (base::Error err = core_->SetAnswer(a->Text(), now_)) emit("failed", contract::Value("answer: " + err.Text()));
    } else if (const contract::Value* c = v->Find("candidate")) {
      core_->AddCandidate(c->Text(), now_);
    } else if (v->Find("stats")) {
      const double span = c_.first ? std::chrono::duration<double>(c_.last - *c_.first).count() : 0;
      emit("stats",
           contract::Value::Object({
               {"packets", contract::Value(c_.packets)},
               {"bytes", contract::Value(c_.bytes)},
               {"rejected", contract::Value(c_.rejected)},
               {"datagrams", contract::Value(c_.datagrams)},
               {"span_s", contract::Value(span)},
               {"cpu_s", contract::Value(c_.first ? secondsOf(base::ProcessCPUTime() - c_.cpu0) : 0.0)},
               {"thread_cpu_s", contract::Value(c_.first ? secondsOf(base::ThreadCPUTime() - c_.threadCpu0) : 0.0)},
           }));
    }
  }

  int sock_ = -1;
  std::unique_ptr<webrtc::testing::OffererCore> core_;
  base::MonoTime now_{};
  std::uint64_t seen_ = 0;
  bool connected_ = false, open_ = false, failed_ = false;
  counts c_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--address") {
      address = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (address.empty()) {
    std::fprintf(stderr, "usage: webrtc_bench_receiver --address ADDR\n");
    return 2;
  }
  if (base::Error err = webrtc::InitSrtp()) {
    emit("failed", contract::Value("SRTP not usable: " + err.Text()));
    return 1;
  }
  return receiver().Run(address);
}
