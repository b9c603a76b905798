// The answerer of the end-to-end tests built on the program's own peer: it speaks
// the answerer protocol of README.md on standard input and output, answers the
// offer through rtc::Peer, streams the test H.264 source once the connection is up
// and sends the numbered texts once the data channel is open.
//
//   native_answerer [--size WIDTHxHEIGHT] [--texts N] [--recorded FILE]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/contract/json.h"
#include "internal/contract/record.h"
#include "internal/rtc/envelope.h"
#include "internal/rtc/peer.h"
#include "internal/webrtc/srtp_session.h"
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
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  // Once for the program, before the first offer.
  if (base::Error err = webrtc::InitSrtp()) {
    logLine("SRTP not usable: " + err.Text());
    return 1;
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
        if (isText) emit("data", contract::Value(std::string(data.begin(), data.end())));
      };
      cfg.OnClosed = [](std::string_view reason) { logLine("peer finished: " + std::string(reason)); };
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
      streamer = std::thread([&done, peer, width, height, texts, recording, offered] {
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
        std::unique_ptr<e2e::PictureSource> source;
        bool textsSent = false;
        while (!done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
          if (!textsSent && peer->DataChannelOpen()) {
            textsSent = true;
            logLine("set-up: data channel open by " + since() + " ms after the offer");
            for (int i = 0; i < texts; ++i) {
              if (base::Error err = peer->SendText("msg-" + std::to_string(i))) logLine("text not sent: " + err.Text());
            }
          }
          if (!peer->Connected()) continue;
          if (!source) {
            auto s = recording.empty() ? e2e::LiveSource(width, height) : e2e::RecordedSource(recording);
            if (!s) {
              logLine("no H.264 source: " + s.error().Text());
              return;
            }
            source = std::move(*s);  // its first picture is a key frame
          }
          if (peer->WantsKeyframe()) source->RequestKeyframe();
          base::Result<std::vector<std::uint8_t>> au = source->Next();
          if (!au) {
            logLine("encoding failed: " + au.error().Text());
            return;
          }
          if (base::Error err = peer->WriteSample(*au, std::chrono::milliseconds(33))) {
            logLine("picture not sent: " + err.Text());
          }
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
