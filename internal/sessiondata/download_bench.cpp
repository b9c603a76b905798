// The file panel's download over a real data channel on loopback: a viewer asks
// for a file's chunks through the session-data handler (with 1 to 16 chunk
// requests in flight) and checks the SHA-256 of what it got. Beside it, the raw
// throughput of the same connection (texts of a chunk reply's size, sent as
// fast as the channel takes them) and, as the limit that no download of a real
// file can pass on this machine, reading a file of the same size from a
// temporary folder and hashing it with SHA-256.
//
// The answering side is the program's own peer (rtc::Peer) with the handler
// wired as the screen media hub wires it: the peer's messages go to Handle on
// the connection's event thread and the handler's texts go back through the
// peer's SendText. The file comes from the in-memory platform, so the channel
// figures leave the disk out. The viewer is the in-process test offerer, which
// decodes and hashes every chunk as a viewer does.
//
//   file_download_bench [--quick]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"
#include "internal/remotetools/fake_platform.h"
#include "internal/remotetools/sha256.h"
#include "internal/rtc/peer.h"
#include "internal/sessiondata/handler.h"
#include "internal/webrtc/fake_offerer.h"

namespace fernlight::sessiondata {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view kViewer = "operator:bench";
constexpr std::string_view kPath = "C:\\Users\\bench\\big.bin";
// The chunk size every file session of the handler uses.
constexpr std::int64_t kChunk = 32768;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::int64_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }

std::int64_t intOf(const contract::Value* v) { return v && v->IsNumber() ? std::stoll(v->Text()) : -1; }

// The bytes of the in-memory big file, for the real one the limit reads.
std::string fakeBytes(std::int64_t from, std::int64_t n) {
  std::string out(n, '\0');
  for (std::int64_t i = 0; i < n; ++i) out[i] = remotetools::FakePlatform::FakeByte(from + i);
  return out;
}

// The handler as the program makes it for a session with files, its user
// locations on the in-memory platform that holds the big file.
std::shared_ptr<Handler> newHandler(std::int64_t fileSize, std::function<void(std::string_view text)> send) {
  auto fake = std::make_shared<remotetools::FakePlatform>();
  fake->AddDir("C:\\Users");
  fake->AddDir("C:\\Users\\bench");
  fake->AddBigFile(kPath, fileSize);
  auto host = std::make_shared<remotetools::Host>();
  host->Platform = fake;
  Config c;
  c.Modes.Files = true;
  c.Modes.NoFileChanges = true;
  c.Allows = [](std::string_view) { return base::Error(); };
  c.UserFiles = host;
  c.Send = [send = std::move(send)](std::string_view, std::string_view text) { send(text); };
  return Handler::New(std::move(c));
}

std::string fileText(std::string_view req) {
  return std::string(R"({"t":"file","admin":false,"req":)") + std::string(req) + "}";
}

std::string openText() {
  std::string open = R"({"op":"download_open","id":1,"path":)";
  contract::AppendQuoted(open, kPath, false);
  return fileText(open + "}");
}

std::string chunkText(int id, std::int64_t transfer, std::int64_t offset) {
  return fileText(R"({"op":"download_chunk","id":)" + std::to_string(id) + R"(,"transferId":)" +
                  std::to_string(transfer) + R"(,"offset":)" + std::to_string(offset) + "}");
}

// What the viewer does with each message; swapped between runs.
struct viewerSink {
  std::mutex mu;
  std::function<void(std::string_view text)> onText;

  void take(std::span<const std::uint8_t> data) {
    std::function<void(std::string_view)> f;
    {
      std::lock_guard lock(mu);
      f = onText;
    }
    if (f) f(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  void set(std::function<void(std::string_view)> f) {
    std::lock_guard lock(mu);
    onText = std::move(f);
  }
};

// One connection: the test offerer as the viewer, the program's peer and the
// session-data handler on the other end.
struct bench {
  std::shared_ptr<viewerSink> sink = std::make_shared<viewerSink>();
  std::unique_ptr<webrtc::testing::FakeOfferer> viewer;
  std::mutex peerMu;
  std::shared_ptr<rtc::Peer> peer;  // guarded by peerMu
  std::shared_ptr<Handler> handler;
  std::atomic<std::int64_t> sendFailures{0};
  std::string failure;

  std::shared_ptr<rtc::Peer> currentPeer() {
    std::lock_guard lock(peerMu);
    return peer;
  }

  bool start(std::int64_t fileSize) {
    handler = newHandler(fileSize, [this](std::string_view text) {
      if (auto p = currentPeer(); !p || p->SendText(text)) ++sendFailures;
    });

    webrtc::testing::FakeOffererOptions o;
    o.on_message = [s = sink](webrtc::ByteView data, bool) { s->take(data); };
    auto made = webrtc::testing::FakeOfferer::Create(std::move(o));
    if (!made) return fail("viewer: " + made.error().Text());
    viewer = std::move(*made);

    rtc::PeerConfig pc;
    pc.Participant = std::string(kViewer);
    pc.Codec = "jpeg";
    pc.HostAddresses = std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    webrtc::testing::FakeOfferer* v = viewer.get();
    pc.Send = [v](const rtc::Envelope& e) {
      if (e.Kind == "answer") return v->SetAnswer(e.SDP);
      if (e.Kind == "candidate" && e.Candidate) v->AddCandidate(e.Candidate->Candidate);
      return base::Error();
    };
    // As the hub does: the viewer's texts go to the handler on the event thread.
    pc.OnData = [h = handler](std::span<const std::uint8_t> data, bool isText) {
      if (isText) h->Handle(kViewer, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    };
    auto p = rtc::Peer::NewPeer(std::move(pc));
    if (!p) return fail("peer: " + p.error().Text());
    {
      std::lock_guard lock(peerMu);
      peer = *p;
    }
    if (base::Error err = (*p)->HandleOffer(viewer->Offer())) return fail("answer: " + err.Text());
    if (!viewer->WaitChannelOpen(60s)) return fail("the data channel did not open: " + viewer->Failure());
    return true;
  }

  void stop() {
    if (auto p = currentPeer()) p->Close();
    if (handler) handler->Close();
    viewer.reset();
    std::lock_guard lock(peerMu);
    peer.reset();
  }

  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }
};

// Waits for a run's end, which the viewer's thread signals.
struct doneFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string failure;

  void finish(std::string why = {}) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    failure = std::move(why);
    cv.notify_all();
  }
  // Gives up after a limit that only a broken run reaches.
  bool wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 600s, [&] { return done; })) failure = "the run did not end within 10 minutes";
    return failure.empty();
  }
};

struct downloadRun {
  double seconds = 0;
  std::int64_t bytes = 0;
  std::int64_t textBytes = 0;   // what the channel carried to the viewer
  std::int64_t replyBytes = 0;  // the largest chunk reply
  std::string sha256;
  std::string failure;
};

// One download of the whole file with inFlight chunk requests outstanding.
downloadRun download(bench& b, int inFlight, std::int64_t size) {
  struct state {
    std::mutex mu;  // the viewer's thread alone, but the result is read here
    std::int64_t transfer = 0;
    std::int64_t nextAsk = 0;  // the next offset to ask for
    std::int64_t nextGot = 0;  // the offset the next reply must carry
    remotetools::Sha256 hash;
    std::int64_t textBytes = 0;
    std::int64_t replyBytes = 0;
    std::string sha256;
    steady::time_point start, end;
    int id = 1;
  };
  auto st = std::make_shared<state>();
  // Shared: the viewer's thread may still be inside finish when the wait returns.
  auto done = std::make_shared<doneFlag>();
  webrtc::testing::FakeOfferer* v = b.viewer.get();
  const auto ask = [st, v] {
    v->SendText(chunkText(++st->id, st->transfer, st->nextAsk));
    st->nextAsk += kChunk;
  };
  b.sink->set([st, done, ask, size, inFlight](std::string_view text) {
    std::lock_guard lock(st->mu);
    auto msg = contract::ParseJSON(text);
    const contract::Value* body = msg ? msg->Find("body") : nullptr;
    if (!body || !body->Find("ok") || !body->Find("ok")->Bool()) {
      return done->finish("a reply that is no success: " + std::string(text.substr(0, 300)));
    }
    const contract::Value* data = body->Find("data");
    if (!data) return done->finish("a reply without data");
    if (st->transfer == 0) {
      st->transfer = intOf(data->Find("transferId"));
      st->start = steady::now();
      for (int i = 0; i < inFlight && st->nextAsk < size; ++i) ask();
      return;
    }
    st->textBytes += static_cast<std::int64_t>(text.size());
    st->replyBytes = std::max<std::int64_t>(st->replyBytes, text.size());
    if (intOf(data->Find("offset")) != st->nextGot) return done->finish("a chunk out of order");
    const contract::Value* encoded = data->Find("data");
    auto bytes = base::DecodeBase64(encoded ? encoded->Text() : std::string());
    if (!bytes) return done->finish("a chunk that is not base64");
    if (st->hash.Add(*bytes)) return done->finish("the SHA-256 could not be computed");
    st->nextGot += static_cast<std::int64_t>(bytes->size());
    const contract::Value* eof = data->Find("eof");
    if (eof && eof->Bool()) {
      st->end = steady::now();
      const contract::Value* sha = data->Find("sha256");
      st->sha256 = sha ? sha->Text() : std::string();
      if (st->sha256 != st->hash.Hex()) return done->finish("the file's SHA-256 is not that of the bytes received");
      if (st->nextGot != size) return done->finish("the file ended early");
      return done->finish();
    }
    if (st->nextAsk < size) ask();
  });
  v->SendText(openText());
  downloadRun r;
  if (!done->wait()) {
    b.sink->set({});
    r.failure = done->failure;
    return r;
  }
  b.sink->set({});
  std::lock_guard lock(st->mu);
  r.seconds = seconds(st->end - st->start);
  r.bytes = st->nextGot;
  r.textBytes = st->textBytes;
  r.replyBytes = st->replyBytes;
  r.sha256 = st->sha256;
  return r;
}

// The answering side's own work with no channel: the same requests handed to
// the handler one after another on this thread, each reply's text copied as a
// channel copies it. The file's bytes are made up by the in-memory platform as
// it is read, which is part of the figure.
double handlerAlone(std::int64_t size, std::string& failure) {
  // The steps run on the file session's own worker: each reply is waited for.
  std::mutex mu;
  std::condition_variable cv;
  std::string last;
  bool got = false;
  auto h = newHandler(size, [&](std::string_view text) {
    std::lock_guard lock(mu);
    last.assign(text);
    got = true;
    cv.notify_all();
  });
  const auto exchange = [&](const std::string& text) {
    {
      std::lock_guard lock(mu);
      got = false;
    }
    h->Handle(kViewer, text);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got; });
    return last;
  };
  const std::string opened = exchange(openText());
  auto reply = contract::ParseJSON(opened);
  const contract::Value* body = reply ? reply->Find("body") : nullptr;
  const contract::Value* data = body ? body->Find("data") : nullptr;
  const std::int64_t transfer = data ? intOf(data->Find("transferId")) : -1;
  if (transfer < 1) {
    failure = "the download did not open: " + opened.substr(0, 300);
    return 0;
  }
  const auto start = steady::now();
  int id = 1;
  std::string chunk;
  for (std::int64_t at = 0; at < size; at += kChunk) {
    chunk = exchange(chunkText(++id, transfer, at));
    if (chunk.find(R"("ok":true)") == std::string::npos) {
      failure = "a chunk failed: " + chunk.substr(0, 300);
      return 0;
    }
  }
  const double s = seconds(steady::now() - start);
  if (chunk.find(R"("eof":true)") == std::string::npos) failure = "the last chunk did not end the file";
  h->Close();
  return mbps(size, s);
}

struct rawRun {
  double seconds = 0;
  std::int64_t textBytes = 0;
  std::string failure;
};

// Texts of textSize bytes, count of them, from the answering peer to the viewer,
// as fast as the channel takes them: at most window bytes sent and not yet
// received, and a send the peer refuses (its buffer is full) is tried again once
// the viewer got more.
rawRun raw(bench& b, std::size_t textSize, std::int64_t count, std::int64_t window) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t received = 0;
    std::int64_t texts = 0;
    steady::time_point end;
  };
  auto st = std::make_shared<state>();
  b.sink->set([st, count](std::string_view text) {
    std::lock_guard lock(st->mu);
    st->received += static_cast<std::int64_t>(text.size());
    if (++st->texts == count) st->end = steady::now();
    st->cv.notify_all();
  });
  // Valid JSON of a reply's length, so that the viewer's side reads the same
  // amount.
  std::string text = R"({"t":"raw","data":")";
  text.append(textSize - text.size() - 2, 'A');
  text += "\"}";
  rawRun r;
  auto peer = b.currentPeer();
  const auto start = steady::now();
  std::int64_t sent = 0;
  for (std::int64_t i = 0; i < count && r.failure.empty(); ++i) {
    while (true) {
      {
        std::unique_lock lock(st->mu);
        if (!st->cv.wait_for(lock, 60s, [&] { return sent - st->received < window; })) {
          r.failure = "the viewer stopped receiving";
          break;
        }
      }
      if (!peer->SendText(text)) break;
      // Backed up: wait for the viewer to take more, then try again.
      std::unique_lock lock(st->mu);
      const std::int64_t got = st->received;
      if (!st->cv.wait_for(lock, 60s, [&] { return st->received > got; })) {
        r.failure = "the viewer stopped receiving";
        break;
      }
    }
    sent += static_cast<std::int64_t>(text.size());
  }
  {
    std::unique_lock lock(st->mu);
    if (r.failure.empty() && !st->cv.wait_for(lock, 60s, [&] { return st->texts == count; })) {
      r.failure = "not every text arrived";
    }
    r.seconds = seconds(st->end - start);
    r.textBytes = st->received;
  }
  b.sink->set({});
  return r;
}

struct limitRun {
  double seconds = 0;
  std::string sha256;
  std::string failure;
};

// A real file of size bytes (the in-memory file's bytes) in a temporary
// folder, read in chunks of the download's size and hashed. Just written, it
// is read from the system's cache: the limit is hashing plus a cached read.
limitRun limitOf(std::int64_t size) {
  limitRun r;
  std::string dir = (std::filesystem::temp_directory_path() / "fernlight-dlbench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    r.failure = "no temporary folder: " + std::string(std::strerror(errno));
    return r;
  }
  const std::string path = dir + "/big.bin";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      r.failure = "cannot make the file: " + std::string(std::strerror(errno));
      std::filesystem::remove_all(dir);
      return r;
    }
    for (std::int64_t at = 0; at < size && r.failure.empty(); at += 1 << 20) {
      const std::string part = fakeBytes(at, std::min<std::int64_t>(1 << 20, size - at));
      if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) r.failure = "write failed";
    }
    ::close(fd);
  }
  if (r.failure.empty()) {
    // Best of three, so that a moment of the shared machine's load counts less.
    for (int round = 0; round < 3; ++round) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) {
        r.failure = "cannot open the file: " + std::string(std::strerror(errno));
        break;
      }
      remotetools::Sha256 hash;
      std::string buf(kChunk, '\0');
      const auto start = steady::now();
      while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (hash.Add(std::string_view(buf.data(), n))) break;
      }
      const double s = seconds(steady::now() - start);
      ::close(fd);
      if (round == 0 || s < r.seconds) r.seconds = s;
      r.sha256 = hash.Hex();
    }
  }
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace
}  // namespace fernlight::sessiondata

int main(int argc, char** argv) {
  using namespace fernlight::sessiondata;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::int64_t size = quick ? (8 << 20) : (64 << 20);
  const std::vector<int> windows = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 2, 4, 8, 16};

  std::printf("file panel download, a %lld-byte file in %lld-byte chunks, on loopback (MB = 10^6 bytes)\n",
              static_cast<long long>(size), static_cast<long long>(kChunk));

  const limitRun fl = limitOf(size);
  if (!fl.failure.empty()) {
    std::printf("  limit: %s\n", fl.failure.c_str());
    return 1;
  }
  const double limitMBps = mbps(size, fl.seconds);
  std::printf("  limit, reading a real file of that size (from the system's cache) with its SHA-256: %.1f MB/s\n",
              limitMBps);

  bench b;
  if (!b.start(size)) {
    std::printf("  %s\n", b.failure.c_str());
    b.stop();
    return 1;
  }
  // A first download settles the connection (its congestion window) and the
  // allocator; it is not counted.
  const downloadRun warm = download(b, 4, size);
  if (!warm.failure.empty() || warm.sha256 != fl.sha256) {
    std::printf("  download: %s\n",
                warm.failure.empty() ? "the SHA-256 differs from the real file's" : warm.failure.c_str());
    b.stop();
    return 1;
  }

  std::string aloneFailure;
  const double aloneMBps = handlerAlone(size, aloneFailure);
  if (!aloneFailure.empty()) {
    std::printf("  handler alone: %s\n", aloneFailure.c_str());
    b.stop();
    return 1;
  }
  std::printf(
      "  the handler alone, no channel (the same requests one after another, each reply waited for and copied): %.1f "
      "MB/s of file (%.0f us a chunk), %.2f of the limit\n",
      aloneMBps, aloneMBps > 0 ? kChunk / aloneMBps : 0, limitMBps > 0 ? aloneMBps / limitMBps : 0);

  // The raw figure carries as many texts of a chunk reply's size as a download
  // does, so both move the same bytes. It is taken before and after the
  // downloads, and the faster counts, since the shared machine's load drifts.
  const std::size_t replySize = warm.replyBytes;
  const std::int64_t texts = (size + kChunk - 1) / kChunk;
  double rawFileMBps = 0;
  const auto rawFigure = [&](std::string_view when) {
    const rawRun rw = raw(b, replySize, texts, fernlight::rtc::kMaxBuffered / 2);
    if (!rw.failure.empty()) {
      std::printf("  raw channel: %s\n", rw.failure.c_str());
      return false;
    }
    // In file bytes, as a download counts them: what texts of a chunk reply's
    // size carry (3 bytes in 4 of base64 and the reply around them).
    const double file = mbps(size, rw.seconds);
    rawFileMBps = std::max(rawFileMBps, file);
    std::printf(
        "  raw data channel of the same connection, %.*s: %lld texts of %zu bytes (a chunk reply's size) sent as fast "
        "as the channel takes them: %.1f MB/s of text, %.1f MB/s of the file bytes such texts carry\n",
        static_cast<int>(when.size()), when.data(), static_cast<long long>(texts), replySize,
        mbps(rw.textBytes, rw.seconds), file);
    return true;
  };
  if (!rawFigure("before the downloads")) {
    b.stop();
    return 1;
  }

  std::vector<downloadRun> runs;
  for (int k : windows) runs.push_back(download(b, k, size));
  if (!rawFigure("after them")) {
    b.stop();
    return 1;
  }
  std::printf(
      "  download through the session-data handler (request, read from the in-memory file, SHA-256, base64, reply "
      "on the channel; the viewer decodes and hashes each chunk), beside the faster raw figure:\n");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const downloadRun& d = runs[i];
    const int k = windows[i];
    if (!d.failure.empty()) {
      std::printf("    %2d in flight: %s\n", k, d.failure.c_str());
      continue;
    }
    const double mb = mbps(d.bytes, d.seconds);
    std::printf(
        "    %2d chunk request%s in flight: %7.1f MB/s of file (%.1f MB/s of text); %.2f of the raw channel, %.2f of "
        "the limit\n",
        k, k == 1 ? " " : "s", mb, mbps(d.textBytes, d.seconds), rawFileMBps > 0 ? mb / rawFileMBps : 0,
        limitMBps > 0 ? mb / limitMBps : 0);
  }
  std::printf("  raw channel to limit: %.2f; sends the peer refused: %lld\n",
              limitMBps > 0 ? rawFileMBps / limitMBps : 0, static_cast<long long>(b.sendFailures.load()));
  b.stop();
  return 0;
}
