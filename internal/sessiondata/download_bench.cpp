// The file panel's download and upload over a real data channel on loopback: a
// viewer asks for a file's chunks through the session-data handler (with 1 to 16
// chunk requests in flight) and checks the SHA-256 of what it got, and sends a
// file in chunks the same way (1 to 16 chunks in flight) and finishes it with its
// SHA-256. Beside each, the raw throughput of the same connection in the same
// direction: binary messages of a chunk's file bytes, sent as fast as the channel
// takes them, which pay neither JSON nor base64. And, as the limit that no
// download of a real file can pass on this machine, reading a file of the same
// size from a temporary folder and hashing it with SHA-256.
//
// The full run repeats the downloads (and then the uploads) 5 times on the one
// connection, each repetition between a raw run before and one after, and prints
// for each number of chunks in flight the medians of 5: MB/s of file, its ratio
// to the faster raw figure of the same repetition, the program's side's CPU per
// MB and its ratio to that raw run's, with the ratios' ranges; and the raw
// figures' medians. --quick makes one repetition of a smaller file and prints
// its runs.
//
// The answering side is the program's own peer (rtc::Peer) with the handler
// wired as the screen media hub wires it: the peer's messages go to Handle on
// the connection's event thread and the handler's texts go back through the
// peer's SendText. The file comes from (and goes to) the in-memory file system, so
// the channel figures leave the disk out. The viewer is the in-process test
// offerer, which decodes and hashes every chunk (and encodes every chunk it
// sends) as a viewer does, all on its one thread. Each run's processor time of the
// answering side is the process's less that thread's and less this program's
// main thread, which only waits or sends for the viewer, but in the raw download,
// where it sends for the program: per MB of file, what the program pays.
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
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/clock.h"
#include "internal/base/sha256.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"
#include "internal/remotetools/files/fake_file_system.h"
#include "internal/rtc/peer.h"
#include "internal/sessiondata/handler.h"
#include "internal/webrtc/core/fake_offerer.h"

namespace fernlight::sessiondata {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view kViewer = "operator:bench";
constexpr std::string_view kPath = "C:\\Users\\bench\\big.bin";
constexpr std::string_view kFolder = "C:\\Users\\bench";
// The chunk size every file session of the handler uses.
constexpr std::int64_t kChunk = 32768;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::int64_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::int64_t intOf(const contract::Value* v) { return v && v->IsNumber() ? std::stoll(v->Text()) : -1; }

// The bytes of the in-memory big file, for the real one the limit reads.
std::string fakeBytes(std::int64_t from, std::int64_t n) {
  std::string out(n, '\0');
  for (std::int64_t i = 0; i < n; ++i) out[i] = remotetools::FakeFileSystem::FakeByte(from + i);
  return out;
}

// The handler as the program makes it for a session with files, its user
// locations on the in-memory file system that holds the big file.
std::shared_ptr<Handler> newHandler(std::int64_t fileSize, std::function<base::Error(std::string_view text)> send) {
  auto fake = std::make_shared<remotetools::FakeFileSystem>();
  fake->AddDir("C:\\Users");
  fake->AddDir("C:\\Users\\bench");
  fake->AddBigFile(kPath, fileSize);
  auto host = std::make_shared<remotetools::Host>();
  host->Files = fake;
  Config c;
  c.Modes.Files = true;
  c.Modes.NoFileChanges = true;
  c.Allows = [](std::string_view) { return base::Error(); };
  c.UserFiles = host;
  c.Send = [send = std::move(send)](std::string_view, std::string_view text) { return send(text); };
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

// The binary messages that reached the answering peer (the raw upload), counted
// on its event thread.
struct peerBinary {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t bytes = 0;
  std::int64_t messages = 0;
  steady::time_point last;

  void take(std::size_t n) {
    std::lock_guard lock(mu);
    bytes += static_cast<std::int64_t>(n);
    ++messages;
    last = steady::now();
    cv.notify_all();
  }
};

// One connection: the test offerer as the viewer, the program's peer and the
// session-data handler on the other end.
struct bench {
  std::shared_ptr<viewerSink> sink = std::make_shared<viewerSink>();
  std::shared_ptr<peerBinary> binary = std::make_shared<peerBinary>();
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
    handler = newHandler(fileSize, [this](std::string_view text) -> base::Error {
      auto p = currentPeer();
      base::Error err = p ? p->SendText(text) : base::NewError("no peer");
      if (err) ++sendFailures;
      return err;
    });

    webrtc::testing::FakeOffererOptions o;
    o.on_message = [s = sink](webrtc::ByteView data, bool) { s->take(data); };
    auto made = webrtc::testing::FakeOfferer::Create(std::move(o));
    if (!made) return fail("viewer: " + made.error().Text());
    viewer = std::move(*made);

    rtc::PeerConfig pc;
    pc.Participant = std::string(kViewer);
    pc.Codec = "jpeg";
    pc.HostAddresses = std::vector<std::string>{"127.0.0.1"};
    webrtc::testing::FakeOfferer* v = viewer.get();
    pc.Send = [v](const rtc::Envelope& e) {
      if (e.Kind == "answer") return v->SetAnswer(e.SDP);
      if (e.Kind == "candidate" && e.Candidate) v->AddCandidate(e.Candidate->Candidate);
      return base::Error();
    };
    // As the hub does: the viewer's texts go to the handler on the event thread.
    pc.OnData = [h = handler, bin = binary](std::span<const std::uint8_t> data, bool isText) {
      if (isText) {
        h->Handle(kViewer, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      } else {
        bin->take(data.size());
      }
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

// Processor time so far: the process's, the viewer's thread's and this thread's.
struct cpuMark {
  base::Duration process{}, viewer{}, driver{};
};

cpuMark markCPU(bench& b) {
  cpuMark m;
  auto viewer = std::make_shared<std::promise<base::Duration>>();
  std::future<base::Duration> got = viewer->get_future();
  b.viewer->Post([viewer] { viewer->set_value(base::ThreadCPUTime()); });
  if (got.wait_for(60s) == std::future_status::ready) m.viewer = got.get();
  m.process = base::ProcessCPUTime();
  m.driver = base::ThreadCPUTime();
  return m;
}

// The answering side's processor time between two marks, in ms per MB of file:
// the process's less the viewer's thread and, unless it worked for the answering
// side, less this thread.
double answeringMsPerMB(const cpuMark& a, const cpuMark& b, std::int64_t fileBytes, bool driverAnswers) {
  base::Duration d = (b.process - a.process) - (b.viewer - a.viewer);
  if (!driverAnswers) d -= b.driver - a.driver;
  return fileBytes > 0 ? std::chrono::duration<double, std::milli>(d).count() / (fileBytes / 1e6) : 0;
}

struct downloadRun {
  double seconds = 0;
  double cpuMsPerMB = 0;  // the answering side's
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
    base::Sha256 hash;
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
  const cpuMark before = markCPU(b);
  v->SendText(openText());
  downloadRun r;
  if (!done->wait()) {
    b.sink->set({});
    r.failure = done->failure;
    return r;
  }
  const cpuMark after = markCPU(b);
  b.sink->set({});
  std::lock_guard lock(st->mu);
  r.cpuMsPerMB = answeringMsPerMB(before, after, st->nextGot, false);
  r.seconds = seconds(st->end - st->start);
  r.bytes = st->nextGot;
  r.textBytes = st->textBytes;
  r.replyBytes = st->replyBytes;
  r.sha256 = st->sha256;
  return r;
}

// The answering side's own work with no channel: the same requests handed to
// the handler one after another on this thread, each reply's text copied as a
// channel copies it. The file's bytes are made up by the in-memory file system as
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
    return base::Error();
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
  double cpuMsPerMB = 0;  // the answering side's
  std::int64_t bytes = 0;
  std::string failure;
};

// Binary messages of one chunk's file bytes, count of them, from the answering
// peer to the viewer, as fast as the channel takes them: at most window bytes
// sent and not yet received, and a send the peer refuses (its buffer is full) is
// tried again once the viewer got more. This thread sends for the answering side.
rawRun rawDown(bench& b, std::int64_t count, std::int64_t window) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t received = 0;
    std::int64_t messages = 0;
    steady::time_point end;
  };
  auto st = std::make_shared<state>();
  b.sink->set([st, count](std::string_view data) {
    std::lock_guard lock(st->mu);
    st->received += static_cast<std::int64_t>(data.size());
    if (++st->messages == count) st->end = steady::now();
    st->cv.notify_all();
  });
  const std::string bytes = fakeBytes(0, kChunk);
  const std::span message(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  rawRun r;
  auto peer = b.currentPeer();
  const cpuMark before = markCPU(b);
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
      if (!peer->SendBinary(message)) break;
      // Backed up: wait for the viewer to take more, then try again.
      std::unique_lock lock(st->mu);
      const std::int64_t got = st->received;
      if (!st->cv.wait_for(lock, 60s, [&] { return st->received > got; })) {
        r.failure = "the viewer stopped receiving";
        break;
      }
    }
    sent += static_cast<std::int64_t>(message.size());
  }
  {
    std::unique_lock lock(st->mu);
    if (r.failure.empty() && !st->cv.wait_for(lock, 60s, [&] { return st->messages == count; })) {
      r.failure = "not every message arrived";
    }
    r.seconds = seconds(st->end - start);
    r.bytes = st->received;
  }
  r.cpuMsPerMB = answeringMsPerMB(before, markCPU(b), r.bytes, true);
  b.sink->set({});
  return r;
}

// The same the other way: binary messages of one chunk's file bytes from the
// viewer to the answering peer, at most window bytes sent and not yet received
// there. This thread sends for the viewer.
rawRun rawUp(bench& b, std::int64_t count, std::int64_t window) {
  const std::string bytes = fakeBytes(0, kChunk);
  const webrtc::Bytes message(bytes.begin(), bytes.end());
  peerBinary& in = *b.binary;
  std::int64_t base = 0;
  {
    std::lock_guard lock(in.mu);
    base = in.bytes;
  }
  rawRun r;
  const cpuMark before = markCPU(b);
  const auto start = steady::now();
  std::int64_t sent = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(in.mu);
      if (!in.cv.wait_for(lock, 60s, [&] { return sent - (in.bytes - base) < window; })) {
        r.failure = "the peer stopped receiving";
        return r;
      }
    }
    b.viewer->SendBinary(message);
    sent += static_cast<std::int64_t>(message.size());
  }
  {
    std::unique_lock lock(in.mu);
    if (!in.cv.wait_for(lock, 60s, [&] { return in.bytes - base == sent; })) {
      r.failure = "not every message arrived";
      return r;
    }
    r.seconds = seconds(in.last - start);
    r.bytes = in.bytes - base;
  }
  r.cpuMsPerMB = answeringMsPerMB(before, markCPU(b), r.bytes, false);
  return r;
}

struct uploadRun {
  double seconds = 0;
  double cpuMsPerMB = 0;  // the answering side's
  std::int64_t bytes = 0;
  std::int64_t textBytes = 0;  // what the channel carried to the program
  std::string failure;
};

// One upload of content (whose SHA-256 is sha256) with inFlight chunks sent and
// not yet answered, then its finish; each chunk's text is made on the viewer's
// thread as its previous reply arrives, as a viewer makes it. It replaces the
// previous run's file.
uploadRun upload(bench& b, int inFlight, const std::string& content, const std::string& sha256) {
  const auto size = static_cast<std::int64_t>(content.size());
  struct state {
    std::mutex mu;  // the viewer's thread alone, but the result is read here
    std::int64_t transfer = 0;
    std::int64_t nextSend = 0;
    std::int64_t received = 0;
    std::int64_t textBytes = 0;
    bool finishing = false;
    steady::time_point start, end;
    int id = 1;
  };
  auto st = std::make_shared<state>();
  auto done = std::make_shared<doneFlag>();
  webrtc::testing::FakeOfferer* v = b.viewer.get();
  const auto sendChunk = [st, v, &content, size] {
    const std::int64_t n = std::min<std::int64_t>(kChunk, size - st->nextSend);
    std::string text =
        fileText(R"({"op":"upload_chunk","id":)" + std::to_string(++st->id) + R"(,"transferId":)" +
                 std::to_string(st->transfer) + R"(,"offset":)" + std::to_string(st->nextSend) + R"(,"data":")" +
                 base::EncodeBase64(std::string_view(content).substr(st->nextSend, n)) + R"("})");
    st->textBytes += static_cast<std::int64_t>(text.size());
    v->SendText(std::move(text));
    st->nextSend += n;
  };
  b.sink->set([st, done, v, sendChunk, size, inFlight, &sha256](std::string_view text) {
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
      for (int i = 0; i < inFlight && st->nextSend < size; ++i) sendChunk();
      return;
    }
    if (st->finishing) {
      st->end = steady::now();
      const contract::Value* sha = data->Find("sha256");
      if (!sha || sha->Text() != sha256) return done->finish("the program's SHA-256 is not that of the file sent");
      if (intOf(data->Find("size")) != size) return done->finish("the program kept a file of another size");
      return done->finish();
    }
    st->received = intOf(data->Find("received"));
    if (st->received == size) {
      st->finishing = true;
      v->SendText(fileText(R"({"op":"upload_finish","id":)" + std::to_string(++st->id) + R"(,"transferId":)" +
                           std::to_string(st->transfer) + R"(,"sha256":")" + sha256 + R"("})"));
      return;
    }
    if (st->nextSend < size) sendChunk();
  });
  std::string open = R"({"op":"upload_open","id":1,"folder":)";
  contract::AppendQuoted(open, kFolder, false);
  open += R"(,"name":"up.bin","size":)" + std::to_string(size) + R"(,"overwrite":true})";
  const cpuMark before = markCPU(b);
  v->SendText(fileText(open));
  uploadRun r;
  if (!done->wait()) {
    b.sink->set({});
    r.failure = done->failure;
    return r;
  }
  const cpuMark after = markCPU(b);
  b.sink->set({});
  std::lock_guard lock(st->mu);
  r.cpuMsPerMB = answeringMsPerMB(before, after, size, false);
  r.seconds = seconds(st->end - st->start);
  r.bytes = size;
  r.textBytes = st->textBytes;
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
      base::Sha256 hash;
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

// The middle of a set of figures and its ends.
struct spread {
  double median = 0, min = 0, max = 0;
};

spread spreadOf(std::vector<double> v) {
  spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// The faster of a repetition's two raw runs in one direction.
struct rawBest {
  double mbps = 0, cpuMsPerMB = 0;
};

// One download or upload, as the lines print it.
struct transferFigures {
  double mbps = 0, textMBps = 0, cpuMsPerMB = 0;
  std::string failure;
};

template <typename Run>
transferFigures figuresOf(const Run& r) {
  transferFigures f;
  f.failure = r.failure;
  if (f.failure.empty()) {
    f.mbps = mbps(r.bytes, r.seconds);
    f.textMBps = mbps(r.textBytes, r.seconds);
    f.cpuMsPerMB = r.cpuMsPerMB;
  }
  return f;
}

// One line a window: with one repetition its figures, with more the medians and
// the ratios' ranges, each ratio taken against the raw figure of its own
// repetition (runs[rep][window], raws[rep]). A limit of 0 is left out.
void printWindows(const std::vector<int>& windows, const std::vector<std::vector<transferFigures>>& runs,
                  const std::vector<rawBest>& raws, const char* noun, double limitMBps) {
  const int reps = static_cast<int>(runs.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int k = windows[i];
    std::vector<double> mb, text, ofRaw, cpu, cpuOfRaw;
    std::string failure;
    for (int rep = 0; rep < reps && failure.empty(); ++rep) {
      const transferFigures& f = runs[rep][i];
      if (!f.failure.empty()) {
        failure = reps > 1 ? f.failure + " (repetition " + std::to_string(rep + 1) + ")" : f.failure;
        break;
      }
      mb.push_back(f.mbps);
      text.push_back(f.textMBps);
      ofRaw.push_back(ratio(f.mbps, raws[rep].mbps));
      cpu.push_back(f.cpuMsPerMB);
      cpuOfRaw.push_back(ratio(f.cpuMsPerMB, raws[rep].cpuMsPerMB));
    }
    if (!failure.empty()) {
      std::printf("    %2d in flight: %s\n", k, failure.c_str());
      continue;
    }
    const spread m = spreadOf(mb), r = spreadOf(ofRaw), c = spreadOf(cpuOfRaw);
    char part[256];
    std::snprintf(part, sizeof part, "    %2d %s%s in flight", k, noun, k == 1 ? " " : "s");
    std::string line = part;
    if (reps > 1) line += ", median of " + std::to_string(reps);
    std::snprintf(part, sizeof part, ": %7.1f MB/s of file (%.1f MB/s of text); %.2f of the raw channel", m.median,
                  spreadOf(text).median, r.median);
    line += part;
    if (reps > 1) {
      std::snprintf(part, sizeof part, " (%.2f-%.2f)", r.min, r.max);
      line += part;
    }
    if (limitMBps > 0) {
      std::snprintf(part, sizeof part, ", %.2f of the limit", ratio(m.median, limitMBps));
      line += part;
    }
    std::snprintf(part, sizeof part, "; the program's side %.1f ms of CPU per MB, %.2f times the raw channel's",
                  spreadOf(cpu).median, c.median);
    line += part;
    if (reps > 1) {
      std::snprintf(part, sizeof part, " (%.2f-%.2f)", c.min, c.max);
      line += part;
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace fernlight::sessiondata

int main(int argc, char** argv) {
  using namespace fernlight::sessiondata;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::int64_t size = quick ? (4 << 20) : (64 << 20);
  const std::vector<int> windows = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 2, 4, 8, 16};
  // A single run swings from one run of the program to the next on a shared
  // machine; the full figures are medians of repetitions on the one connection.
  const int reps = quick ? 1 : 5;

  std::printf("file panel download and upload, a %lld-byte file in %lld-byte chunks, on loopback (MB = 10^6 bytes)\n",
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

  // The raw figures carry a download's file bytes in as many binary messages as
  // it has chunks. Each is taken before and after the runs it stands beside, and
  // the faster counts, since the shared machine's load drifts. With more than one
  // repetition, each repetition's runs are set beside its own raw figure and only
  // the medians are printed.
  const std::int64_t chunks = (size + kChunk - 1) / kChunk;
  const std::int64_t window = fernlight::rtc::kMaxBuffered / 2;
  const auto rawFigure = [&](bool down, std::string_view when, rawBest& best) {
    const rawRun rw = down ? rawDown(b, chunks, window) : rawUp(b, chunks, window);
    if (!rw.failure.empty()) {
      std::printf("  raw channel %s: %s\n", down ? "to the viewer" : "to the program", rw.failure.c_str());
      return false;
    }
    const double mb = mbps(rw.bytes, rw.seconds);
    if (mb > best.mbps) best = {mb, rw.cpuMsPerMB};
    if (reps > 1) return true;
    std::printf(
        "  raw binary messages %s on the same connection, %.*s: %lld of %lld bytes (a chunk's file bytes) as fast "
        "as the channel takes them: %.1f MB/s, the program's side %.1f ms of CPU per MB\n",
        down ? "to the viewer" : "from the viewer", static_cast<int>(when.size()), when.data(),
        static_cast<long long>(chunks), static_cast<long long>(kChunk), mb, rw.cpuMsPerMB);
    return true;
  };
  // The medians of the repetitions' faster raw figures; nothing with one.
  const auto printRawMedians = [&](bool down, const std::vector<rawBest>& raws) {
    if (reps == 1) return;
    std::vector<double> mb, cpu;
    for (const rawBest& r : raws) {
      mb.push_back(r.mbps);
      cpu.push_back(r.cpuMsPerMB);
    }
    const spread m = spreadOf(mb);
    std::printf(
        "  raw binary messages %s on the same connection, %lld of %lld bytes (a chunk's file bytes) as fast as the "
        "channel takes them, the faster of the runs before and after each repetition, median of %d: %.1f MB/s "
        "(%.1f-%.1f), the program's side %.1f ms of CPU per MB\n",
        down ? "to the viewer" : "from the viewer", static_cast<long long>(chunks), static_cast<long long>(kChunk),
        reps, m.median, m.min, m.max, spreadOf(cpu).median);
  };
  const char* const sameRepetition = reps > 1 ? " of the same repetition" : "";

  // Each repetition: the raw figure, a run for each window, the raw figure again.
  const auto repeat = [&](bool down, std::vector<rawBest>& raws, std::vector<std::vector<transferFigures>>& runs,
                          const auto& run) {
    for (int rep = 0; rep < reps; ++rep) {
      if (!rawFigure(down, down ? "before the downloads" : "before the uploads", raws[rep])) return false;
      for (int k : windows) runs[rep].push_back(figuresOf(run(k)));
      if (!rawFigure(down, "after them", raws[rep])) return false;
    }
    return true;
  };

  std::vector<rawBest> rawDowns(reps);
  std::vector<std::vector<transferFigures>> downs(reps);
  if (!repeat(true, rawDowns, downs, [&](int k) { return download(b, k, size); })) {
    b.stop();
    return 1;
  }
  printRawMedians(true, rawDowns);
  std::printf(
      "  download through the session-data handler (request, read from the in-memory file, SHA-256, base64, reply "
      "on the channel; the viewer decodes and hashes each chunk), beside the faster raw figure to the viewer%s:\n",
      sameRepetition);
  printWindows(windows, downs, rawDowns, "chunk request", limitMBps);
  std::vector<double> rawDownMBps;
  for (const rawBest& r : rawDowns) rawDownMBps.push_back(r.mbps);
  std::printf("  raw channel to limit: %.2f; sends the peer refused: %lld\n",
              ratio(spreadOf(rawDownMBps).median, limitMBps), static_cast<long long>(b.sendFailures.load()));

  // The upload sends the in-memory file's bytes back; a first one settles the
  // direction and is not counted.
  const std::string content = fakeBytes(0, size);
  fernlight::base::Sha256 hash;
  if (fernlight::base::Error err = hash.Add(content)) {
    std::printf("  upload: the SHA-256 could not be computed: %s\n", err.Text().c_str());
    b.stop();
    return 1;
  }
  const std::string sha = hash.Hex();
  const uploadRun warmUp = upload(b, 4, content, sha);
  if (!warmUp.failure.empty()) {
    std::printf("  upload: %s\n", warmUp.failure.c_str());
    b.stop();
    return 1;
  }
  std::vector<rawBest> rawUps(reps);
  std::vector<std::vector<transferFigures>> ups(reps);
  if (!repeat(false, rawUps, ups, [&](int k) { return upload(b, k, content, sha); })) {
    b.stop();
    return 1;
  }
  printRawMedians(false, rawUps);
  std::printf(
      "  upload through the session-data handler (the viewer encodes each chunk; the program decodes it, writes it "
      "to the in-memory file, hashes it and replies; then the finish with the SHA-256), beside the faster raw figure "
      "from the viewer%s:\n",
      sameRepetition);
  printWindows(windows, ups, rawUps, "chunk", 0);
  std::printf(
      "  (the program's side: the process's CPU less the viewer's thread and less this program's main thread, but "
      "in the raw download, where that thread sends for the program)\n");
  b.stop();
  return 0;
}
