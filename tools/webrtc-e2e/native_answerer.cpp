// The answerer of the end-to-end tests built on the program's own peer: it speaks
// the answerer protocol of README.md on standard input and output, answers the
// offer through rtc::Peer, streams the test H.264 source once the connection is up
// and sends the numbered texts once the data channel is open. A key frame that the
// viewer asks for (PLI or FIR) is logged as "keyframe requested".
//
//   native_answerer [--size WIDTHxHEIGHT] [--texts N] [--recorded FILE]
//
// and for the benchmarks (bench/ here):
//   --bitrate KBPS   the live test source's bit rate (600 by default)
//   --keyframe-interval N
//                    pictures between the live source's key frames when none is
//                    asked for (90 by default)
//   --link-log 1     the peer's link report once a second as a log line
//                    "link estimate=BPS loss=F rtt_ms=N relay=0|1 rtt_us=N"
//   --fill KBPS      pads the access units with filler-data NAL units (which
//                    decoders skip) so that the stream carries the peer's link
//                    estimate, or KBPS while it has none: a sender that always has
//                    as much to send as its estimate allows
//   --dc-flood MB    after the texts, MB megabytes (10^6) of binary messages on the
//                    data channel, as fast as it takes them, then the log line
//                    "dc-flood done"; no pictures go meanwhile
//   --dc-message N   the flood's message size in bytes (16384 by default)
//   --rtp-flood MBIT instead of pictures, access units of eight 1200-byte RTP payloads
//                    at MBIT Mbit/s in 1 ms slots, or with 0 as fast as the viewer
//                    takes them: every 32 packets a text "rtp-mark N" (N packets
//                    written) goes on the data channel, which the viewer sends back,
//                    and no more than 512 packets are written beyond the last mark
//                    back (one that is not back within 20 ms is given up); then the
//                    log line "rtp-flood packets=N cpu_s=F wall_s=F send_errors=N
//                    rtp_send_failures=N", the whole process's processor time over
//                    the flood and half a second after it (what is still queued
//                    included), and the datagrams the socket refused and the
//                    packets the connection did not send
//   --flood-seconds S how long the RTP flood lasts (3 by default)
//   --clock 1        the live source paints the time into each picture
//                    (H264SourceOptions::clock), for a viewer to read its age
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"
#include "internal/rtc/envelope.h"
#include "internal/rtc/peer.h"
#include "internal/webrtc/dtls/srtp_session.h"
#include "internal/webrtc/rtp/h264_packetizer.h"
#include "tools/webrtc-e2e/picture_source.h"

namespace {

using namespace fernlight;

std::mutex outMu;

void emit(std::string_view key, contract::Value value) {
  contract::Value line = contract::Value::Object({{std::string(key), std::move(value)}});
  std::string text = contract::Write(line);
  std::lock_guard lock(outMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void logLine(const std::string& text) { emit("log", contract::Value(text)); }

base::Error sendEnvelope(const rtc::Envelope& e) {
  base::Result<std::string> text = rtc::Marshal(e);
  if (!text) return text.error();
  base::Result<contract::Value> v = contract::ParseJSON(*text);
  if (!v) return v.error();
  emit("envelope", std::move(*v));
  return {};
}

// The benchmarks' flags: set before the first offer, read-only afterwards.
struct benchFlags {
  int bitrateKbps = 600;
  int keyframeInterval = 90;
  bool linkLog = false;
  std::int64_t fillBps = 0;
  std::int64_t floodBytes = 0;
  std::size_t floodMessage = 16384;
  std::optional<double> rtpFloodMbit;
  double floodSeconds = 3;
  bool clock = false;
  std::atomic<std::int64_t> estimate{0};  // the latest link report's
};
benchFlags bench;

// The last "rtp-mark N" the viewer sent back.
struct {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t back = 0;
} marks;

bool takeBenchFlag(const std::string& flag, const std::string& value) {
  if (flag == "--bitrate") {
    bench.bitrateKbps = std::stoi(value);
  } else if (flag == "--keyframe-interval") {
    bench.keyframeInterval = std::stoi(value);
  } else if (flag == "--link-log") {
    bench.linkLog = value == "1";
  } else if (flag == "--fill") {
    bench.fillBps = std::stoll(value) * 1000;
  } else if (flag == "--dc-flood") {
    bench.floodBytes = std::stoll(value) * 1000000;
  } else if (flag == "--dc-message") {
    bench.floodMessage = std::stoul(value);
  } else if (flag == "--rtp-flood") {
    bench.rtpFloodMbit = std::stod(value);
  } else if (flag == "--flood-seconds") {
    bench.floodSeconds = std::stod(value);
  } else if (flag == "--clock") {
    bench.clock = value == "1";
  } else {
    return false;
  }
  return true;
}

void noteLink(const rtc::LinkReport& r) {
  bench.estimate = r.Estimate;
  if (!bench.linkLog) return;
  logLine("link estimate=" + std::to_string(r.Estimate) + " loss=" + std::to_string(r.Loss) +
          " rtt_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.RTT).count()) +
          " relay=" + (r.Relay ? "1" : "0") +
          " rtt_us=" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(r.RTT).count()));
}

// Binary messages of --dc-message bytes until bytes are sent; a channel that is
// backed up is given a millisecond.
void flood(rtc::Peer& peer, std::int64_t bytes, const std::atomic<bool>& done) {
  const std::vector<std::uint8_t> message(bench.floodMessage, 0x5a);
  for (std::int64_t sent = 0; sent < bytes && !done;) {
    if (base::Error err = peer.SendBinary(message)) {
      if (!peer.DataChannelOpen()) {
        logLine("dc-flood stopped: " + err.Text());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    sent += static_cast<std::int64_t>(message.size());
  }
  logLine("dc-flood done");
}

// Access units of eight full packets for --rtp-flood: one NAL unit whose FU-A
// fragments each carry 1200 bytes.
void rtpFlood(rtc::Peer& peer, const std::atomic<bool>& done) {
  constexpr std::size_t kPerUnit = 8, kMarkEvery = 32, kWindow = 512;
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x41};
  au.resize(au.size() + kPerUnit * (webrtc::kH264MaxPayload - 2), 0x5a);
  const double rate = *bench.rtpFloodMbit * 1e6 / 8 / (12 + webrtc::kH264MaxPayload) / 1000;  // packets a ms
  std::uint64_t written = 0, forgiven = 0;
  const auto waitBack = [&](std::uint64_t upTo) {
    std::unique_lock lock(marks.mu);
    if (!marks.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return marks.back + forgiven >= upTo; })) {
      forgiven = written - marks.back;
    }
  };
  const auto cpu0 = base::ProcessCPUTime();
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration<double>(bench.floodSeconds);
  double owed = 0;
  for (auto slot = t0; !done && std::chrono::steady_clock::now() < end;) {
    if (rate > 0) {
      owed += rate;
      slot += std::chrono::milliseconds(1);
    } else {
      owed = kMarkEvery;
    }
    for (; owed >= kPerUnit; owed -= kPerUnit) {
      if (base::Error err = peer.WriteSample(au, std::chrono::milliseconds(1))) {
        logLine("rtp-flood stopped: " + err.Text());
        return;
      }
      written += kPerUnit;
      if (written % kMarkEvery == 0 && rate == 0) {
        (void)peer.SendText("rtp-mark " + std::to_string(written));
        if (written > kWindow) waitBack(written - kWindow);
      }
    }
    if (rate > 0) std::this_thread::sleep_until(slot);
  }
  const auto wall = std::chrono::steady_clock::now() - t0;
  // What is still queued is sent on this process's time too: the last mark back,
  // and then, since a mark on the data channel can pass RTP packets still queued
  // for the network thread, half a second more, which costs nothing once they
  // have gone.
  if (rate == 0) {
    (void)peer.SendText("rtp-mark " + std::to_string(written));
    waitBack(written);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cpu = base::ProcessCPUTime() - cpu0;
  // What the connection itself did not send of them.
  const webrtc::ConnectionCounters c = peer.Counters();
  logLine("rtp-flood packets=" + std::to_string(written) +
          " cpu_s=" + std::to_string(std::chrono::duration<double>(cpu).count()) +
          " wall_s=" + std::to_string(std::chrono::duration<double>(wall).count()) + " send_errors=" +
          std::to_string(c.send_errors) + " rtp_send_failures=" + std::to_string(c.rtp_send_failures));
}

// Pads access units with one filler-data NAL unit each (type 12: 0xFF bytes and
// the stop bit) so that what went out since the first one reaches a bit rate.
class filler {
 public:
  void Pad(std::vector<std::uint8_t>& au, std::int64_t bitsPerSecond) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    // The budget grows with the rate in force; a picture never carries more than
    // a quarter second of it, so a rate that falls is followed at once.
    const double dt = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    owed_ = std::min(owed_ + dt * static_cast<double>(bitsPerSecond) / 8, static_cast<double>(bitsPerSecond) / 32);
    owed_ -= static_cast<double>(au.size());
    if (owed_ < 8) return;
    const auto n = static_cast<std::size_t>(owed_) - 6;
    const std::uint8_t head[] = {0, 0, 0, 1, 0x0C};
    au.insert(au.end(), std::begin(head), std::end(head));
    au.insert(au.end(), n, 0xFF);
    au.push_back(0x80);
    owed_ -= static_cast<double>(n + 6);
  }

 private:
  bool started_ = false;
  std::chrono::steady_clock::time_point last_;
  double owed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int width = 320, height = 240, texts = 10;
  std::string recording;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2) return 2;
    } else if (flag == "--recorded") {
      recording = value;
    } else if (flag == "--texts") {
      texts = std::stoi(value);
    } else if (!takeBenchFlag(flag, value)) {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  // Once for the program, before the first offer.
  if (base::Error err = webrtc::InitSrtp()) {
    logLine("SRTP not usable: " + err.Text());
    return 1;
  }
  // The pictures' source is made, and its first picture encoded, before the offer
  // comes: the first picture goes the moment the connection is up.
  base::Result<std::unique_ptr<e2e::PictureSource>> source = base::Fail(base::NewError("no pictures in a flood"));
  std::optional<base::Result<std::vector<std::uint8_t>>> first;
  if (!bench.rtpFloodMbit) {
    source = recording.empty() ? e2e::LiveSource(width, height, bench.bitrateKbps, bench.keyframeInterval, bench.clock)
                               : e2e::RecordedSource(recording);
    if (source) first = (*source)->Next();  // a key frame
  }

  std::shared_ptr<rtc::Peer> peer;
  std::atomic<bool> done{false};
  std::thread streamer;

  std::string line;
  while (!done && std::getline(std::cin, line)) {
    base::Result<contract::Value> v = contract::ParseJSON(line);
    const contract::Value* env = v ? v->Find("envelope") : nullptr;
    if (!env) {
      logLine("unreadable input line: " + line);
      continue;
    }
    base::Result<rtc::Envelope> e = rtc::Parse(contract::Write(*env));
    if (!e) {
      logLine("bad envelope: " + e.error().Text());
      continue;
    }
    if (e->Kind == "offer" && !peer) {
      const auto offered = std::chrono::steady_clock::now();
      rtc::PeerConfig cfg;
      cfg.Participant = "e2e-viewer";
      cfg.ICE = e->ICE;
      cfg.Codec = "h264";
      cfg.Loopback = true;
      cfg.Send = sendEnvelope;
      cfg.OnData = [](std::span<const std::uint8_t> data, bool isText) {
        if (!isText) return;
        std::string text(data.begin(), data.end());
        if (text.starts_with("rtp-mark ")) {
          std::lock_guard lock(marks.mu);
          marks.back = std::max<std::uint64_t>(marks.back, std::strtoull(text.c_str() + 9, nullptr, 10));
          marks.cv.notify_all();
          return;
        }
        emit("data", contract::Value(std::move(text)));
      };
      cfg.OnClosed = [](std::string_view reason) { logLine("peer finished: " + std::string(reason)); };
      if (bench.linkLog || bench.fillBps > 0) cfg.OnLink = noteLink;
      base::Result<std::shared_ptr<rtc::Peer>> made = rtc::Peer::NewPeer(std::move(cfg));
      if (!made) {
        logLine("no peer: " + made.error().Text());
        return 1;
      }
      peer = *made;
      if (base::Error err = peer->HandleOffer(e->SDP)) {
        logLine("offer not answered: " + err.Text());
        return 1;
      }
      streamer = std::thread([&done, &source, &first, peer, texts, offered] {
        const auto since = [offered] {
          return std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - offered)
                  .count());
        };
        // The set-up time, to the millisecond; then the pictures' pace.
        for (int i = 0; i < 20000 && !done && !peer->Connected(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (peer->Connected()) logLine("set-up: connected " + since() + " ms after the offer");
        bool textsSent = false;
        filler fill;
        // Until the connection is up, a look every millisecond, so the first
        // picture goes as soon as it can; then one picture every 33 ms.
        for (bool sent = false; !done; std::this_thread::sleep_for(std::chrono::milliseconds(sent ? 33 : 1))) {
          sent = false;
          if (!textsSent && peer->DataChannelOpen()) {
            textsSent = true;
            logLine("set-up: data channel open by " + since() + " ms after the offer");
            for (int i = 0; i < texts; ++i) {
              if (base::Error err = peer->SendText("msg-" + std::to_string(i))) logLine("text not sent: " + err.Text());
            }
            if (bench.floodBytes > 0) flood(*peer, bench.floodBytes, done);
            if (bench.rtpFloodMbit) {
              rtpFlood(*peer, done);
              return;
            }
          }
          if (!peer->Connected() || bench.rtpFloodMbit) continue;  // a flood waits for the channel
          if (!source) {
            logLine("no H.264 source: " + source.error().Text());
            return;
          }
          // A key picture asked for by the page's PLI or FIR (the peer's
          // RequestLossKeyframe) or by the peer itself.
          if (peer->NeedsKeyframe()) {
            logLine("keyframe requested");
            (*source)->RequestKeyframe();
          }
          base::Result<std::vector<std::uint8_t>> au = first ? std::move(*first) : (*source)->Next();
          first.reset();
          if (!au) {
            logLine("encoding failed: " + au.error().Text());
            return;
          }
          if (bench.fillBps > 0) {
            const std::int64_t e = bench.estimate;
            fill.Pad(*au, e > 0 ? e : bench.fillBps);
          }
          if (base::Error err = peer->WriteSample(*au, std::chrono::milliseconds(33))) {
            logLine("picture not sent: " + err.Text());
          }
          sent = true;
        }
      });
    } else if (e->Kind == "candidate" && peer && e->Candidate) {
      if (base::Error err = peer->AddCandidate(*e->Candidate)) logLine("candidate refused: " + err.Text());
    } else if (e->Kind == "bye") {
      break;
    }
  }
  done = true;
  if (streamer.joinable()) streamer.join();
  if (peer) peer->Close();
  return 0;
}
