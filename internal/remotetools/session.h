// One viewer's remote-tools session: it parses each request, runs it and
// answers through the emit callback.
//
// Threads and locks. Transfer steps (and UploadPosition and ResumeDownload)
// run on the caller's task, one at a time per session under stepMu_, so that
// two callers (two data channels of a viewer, a replaced peer) never
// interleave the chunks of one transfer. Slow operations wait in a bounded
// queue served by the session's two worker threads. mu_ guards the transfer
// table, the id counter, the closed flag, the queue, the registry searches and
// the console table (console.cpp); it is held only for those, never while the
// platform, the registry store, a search's cancel or emit is called. Order:
// stepMu_, then mu_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "internal/contract/json.h"
#include "internal/remotetools/console.h"
#include "internal/remotetools/platform.h"
#include "internal/remotetools/request.h"
#include "internal/remotetools/rules.h"
#include "internal/remotetools/sha256.h"

namespace fernlight::remotetools {

class RegStore;  // the registry (administration tools); no host of this program has one
class Session;
class regOps;

// Takes one reply or event. ticket is the one given to Handle with the request
// it answers (0 for none), so a caller can match replies without trusting
// the request ids a viewer chose. May be called from several threads at once.
using Emit = std::function<base::Error(const contract::Value& reply, std::uint64_t ticket)>;

// The largest file moved, and the most transfers open at once.
inline constexpr std::int64_t kMaxFile = std::int64_t(1) << 32;
inline constexpr std::size_t kMaxTransfers = 4;
// Slow requests that may wait for a worker; one more is answered "busy".
inline constexpr std::size_t kMaxWaiting = 32;
// How much of a failure's message a reply carries.
inline constexpr std::size_t kMaxMessageBytes = 1500;

struct Host {
  std::shared_ptr<remotetools::Platform> Platform;
  remotetools::Rules Rules;
  base::Logger Log;
  std::int64_t ChunkBytes = 0;  // 1 to 65,536, else 65,536
  std::int64_t MaxBody = 0;     // 1 to 196,607, else 196,608
  std::shared_ptr<RegStore> Registry;
  std::shared_ptr<base::Clock> Clock;  // the real clock when empty
  std::int64_t FileLimit = 0;          // the largest file; 0 is kMaxFile (tests set less)

  std::size_t chunkBytes() const;
  std::size_t maxBody() const;
  std::int64_t fileLimit() const { return FileLimit > 0 && FileLimit < kMaxFile ? FileLimit : kMaxFile; }
  std::unique_ptr<Session> NewSession(Emit emit) const;
};

class Session {
 public:
  Session(Host host, Emit emit);
  // Stops the workers once the operation each is running ends; requests still
  // waiting are dropped unanswered.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Parses and runs one request; every outcome goes to emit.
  void Handle(std::string_view bytes, bool admin, std::uint64_t ticket = 0);
  // Drops every transfer, cancels the registry searches (also those that
  // start later) and waits up to 10 s for running and waiting work.
  void Close();

  // The bytes an open upload has received, and whether it is open.
  std::pair<std::int64_t, bool> UploadPosition(std::int64_t transferID);
  // Rewinds an open download to offset (at most what it has sent). A failure
  // leaves the download as it was.
  base::Error ResumeDownload(std::int64_t transferID, std::int64_t offset);
  // Whether a transfer with that id is open.
  bool TransferOpen(std::int64_t transferID) const;

 private:
  struct transfer {
    std::int64_t id = 0;
    bool download = false;
    std::unique_ptr<File> file;
    std::string path;
    std::string tmp;
    std::int64_t size = 0;
    std::int64_t next = 0;
    Sha256 hash;
    bool replace = false;
    bool finished = false;
  };
  struct job {
    Request req;
    std::string bytes;
    bool admin = false;
    std::uint64_t ticket = 0;
  };
  struct closeWait {
    std::mutex mu;
    std::condition_variable cv;
    bool idle = false;
    bool timedOut = false;
  };
  using reply = std::optional<contract::Value>;

  void send(const contract::Value& v, std::uint64_t ticket);
  void worker();
  // Runs op, turning an exception that escapes it into "internal_error".
  void guarded(std::string_view bytes, std::uint64_t ticket, const std::function<void()>& op);
  reply handleFast(const Request& r, std::uint64_t ticket);
  reply handleSlow(const Request& r, bool admin);

  // The file operations.
  base::Result<std::string> resolve(std::string_view path, int mode);
  base::Result<std::pair<std::string, bool>> resolveEntry(std::string_view path, int mode);
  bool isLink(std::string_view path, const FileInfo& info);
  base::Result<std::string> resolveFolder(std::string_view path);
  reply drives(const Request& r);
  reply listDir(const Request& r);
  reply mkdir(const Request& r);
  reply remove(const Request& r);
  reply rename(const Request& r);
  reply downloadOpen(const Request& r);
  reply downloadChunk(const Request& r);
  reply uploadOpen(const Request& r);
  reply uploadChunk(const Request& r);
  reply uploadFinish(const Request& r);
  base::Result<std::int64_t> addTransfer(std::shared_ptr<transfer> t);
  std::shared_ptr<transfer> getTransfer(std::int64_t id, bool download);
  void dropTransfer(std::int64_t id);
  void drop(transfer& t);

  // Processes, services (processes.cpp) and event logs (eventlog.cpp).
  reply processes(const Request& r);
  reply kill(const Request& r);
  reply services(const Request& r);
  reply serviceControl(const Request& r);
  reply serviceStartType(const Request& r);
  reply events(const Request& r, bool admin);
  // The registry operations (regops.cpp).
  friend class regOps;
  struct searchEntry {
    std::int64_t id = 0;  // the request's
    base::CancelFunc cancel;
  };
  reply handleRegistry(const Request& r);
  std::tuple<base::Context, base::CancelFunc, std::uint64_t> startSearch(std::int64_t id);
  void endSearch(std::uint64_t token, const base::CancelFunc& cancel);
  void cancelSearch(std::int64_t id);
  // The consoles (console.cpp).
  struct consoleState;
  reply consoleOpen(const Request& r, std::uint64_t ticket);
  reply consoleOp(const Request& r);
  void pump(std::int64_t id, std::shared_ptr<consoleState> state, std::uint64_t ticket);
  void closeConsoles();
  void joinPumps();
  // No slow operation waiting or running, and no console pump.
  bool idleLocked() const;

  const Host host_;
  const Emit emit_;
  const std::shared_ptr<base::Clock> clock_;

  std::mutex stepMu_;  // one transfer step at a time
  mutable std::mutex mu_;
  std::condition_variable cv_;  // the queue has work, or a job ended
  std::map<std::int64_t, std::shared_ptr<transfer>> transfers_;
  std::int64_t nextTransfer_ = 0;
  std::map<std::uint64_t, searchEntry> searches_;  // running registry searches by start order
  std::uint64_t nextSearch_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::deque<job> queue_;
  int running_ = 0;
  std::map<std::int64_t, std::shared_ptr<consoleState>> consoles_;
  std::int64_t nextConsole_ = 0;
  std::size_t startingConsoles_ = 0;
  int pumpsRunning_ = 0;
  std::map<std::int64_t, base::Thread> pumps_;
  std::vector<std::int64_t> endedPumps_;  // pumps that have returned, to join
  std::shared_ptr<closeWait> closeWait_;  // while Close waits; its lock comes after mu_
  base::Thread workers_[2];
};

// A reply: success with data, or failure with a code and a message (cut to
// kMaxMessageBytes); without an id of at least 1 the failure is "refused".
contract::Value OkReply(std::int64_t id, contract::Value data);
contract::Value FailReply(std::int64_t id, std::string_view code, std::string_view message);

}  // namespace fernlight::remotetools
