// One viewer's remote-tools session: it parses each request, runs it and
// answers through the emit callback.
//
// Threads and locks. Transfer steps (and the steps handed in through RunStep)
// run one at a time, in the order they came, on the session's step worker;
// slow operations wait in a bounded queue served by up to two workers. The
// workers start with the first request of their kind and end once idle for
// kIdleWorker, so a session nobody uses holds no thread. Every thread of the
// session holds it (shared_from_this), never only this: so the owner may let go
// of it from inside emit, on one of those threads; the session then hands
// itself to its Reaper, which joins its threads and lets go of it on a thread
// of its own owner's (see SessionRelease). stepMu_ keeps a transfer step and
// UploadPosition or ResumeDownload from running together. mu_ guards the
// transfer table, the id counter, the closed flag, the queues and their thread
// counts, the registry searches and the console table (console.cpp); it is held
// only for those, never while the platform, the registry store, a search's
// cancel, emit or a thread's start or join is called. Order: stepMu_, then mu_.
#pragma once

#include <chrono>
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

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/sha256.h"
#include "internal/base/thread.h"
#include "internal/contract/json.h"
#include "internal/remotetools/console.h"
#include "internal/remotetools/platform.h"
#include "internal/remotetools/request.h"
#include "internal/remotetools/rules.h"

namespace fernlight::remotetools {

class RegStore;  // the registry (administration tools); no host of this program has one
class Session;
class regOps;

// The owner of the threads of sessions let go of on one of their own threads
// (inside emit), where nothing may wait for them: such a session hands itself
// over, and Join joins its threads and lets go of it on the caller's thread.
// Join returns once every session made with the reaper has ended, so the
// reaper's owner calls it after letting go of all of them, on a thread of none
// of them, and before the reaper goes. Its lock is taken under no other.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Join();
  // Join, giving up at the deadline: for the process's end, which a session
  // never let go of must not hold up.
  void JoinUntil(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Session;
  friend struct Host;
  void made();
  void ended();
  void adopt(std::shared_ptr<Session> s);

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t live_ = 0;  // sessions made and not yet destroyed
  std::vector<std::shared_ptr<Session>> adopted_;
};

// The owner's hold on a session: letting go stops its workers once the
// operation each is running ends (requests still waiting are dropped
// unanswered) and waits for them, unless the owner lets go on one of the
// session's own threads (inside emit): then the session is handed to its
// Reaper, and nothing of the owner is touched after emit returns.
struct SessionRelease {
  void operator()(Session* s) const;
};
using SessionPtr = std::unique_ptr<Session, SessionRelease>;

// Takes one reply or event. ticket is the one given to Handle with the request
// it answers (0 for none), so a caller can match replies without trusting
// the request ids a viewer chose. May be called from several threads at once.
// An error says the reply did not go: a download chunk's then leaves the
// download where it was, to be asked for again.
using Emit = std::function<base::Error(const contract::Value& reply, std::uint64_t ticket)>;

// The largest file moved, and the most transfers open at once.
inline constexpr std::int64_t kMaxFile = std::int64_t(1) << 32;
inline constexpr std::size_t kMaxTransfers = 4;
// Slow requests that may wait for a worker; one more is answered "busy".
inline constexpr std::size_t kMaxWaiting = 32;
// Transfer steps that may wait for the step worker; one more is answered
// "busy" (a close or abort, which has no answer, always waits its turn).
inline constexpr std::size_t kMaxWaitingSteps = 64;
// A worker with nothing to do for this long ends; the next request starts one.
inline constexpr base::Duration kIdleWorker = std::chrono::seconds(5);
// How long the transfers of a technician who left are kept for a resume: as
// long as the gateway keeps a session for a reconnection at most.
inline constexpr base::Duration kAbandoned = std::chrono::minutes(10);
// Download positions whose digest is kept, so that a resume to one of them
// reads nothing again: more than a viewer has chunks in flight.
inline constexpr std::size_t kDigestMarks = 32;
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
  // Joins sessions let go of on their own threads; none: the process's, joined
  // when the process ends.
  std::shared_ptr<remotetools::Reaper> Reaper;

  std::size_t chunkBytes() const;
  std::size_t maxBody() const;
  std::int64_t fileLimit() const { return FileLimit > 0 && FileLimit < kMaxFile ? FileLimit : kMaxFile; }
  SessionPtr NewSession(Emit emit) const;
};

// Made only through NewSession (its threads share its ownership).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Host host, Emit emit);
  // Once no thread of it is left; drops what transfers remain.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Parses and runs one request; every outcome goes to emit.
  void Handle(std::string_view bytes, bool admin, std::uint64_t ticket = 0);
  // The same for a request text of size bytes that its caller read strictly
  // already, as tree.
  void Handle(std::size_t size, const contract::Value& tree, bool admin, std::uint64_t ticket = 0);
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
  // Drops the transfer at once, for emit while it answers a transfer step (on
  // the step worker, whose step is done with the transfer by then).
  void DropFromReply(std::int64_t transferID) { dropTransfer(transferID); }
  // Runs step on the step worker after the transfer steps handed in before it;
  // what it gives (unless null) goes to emit with ticket.
  void RunStep(std::function<contract::Value()> step, std::uint64_t ticket);
  // The technician left: unless a request comes meanwhile, the open transfers
  // are dropped kAbandoned from now, with their files and temporary files.
  void TechnicianGone();

 private:
  struct transfer {
    std::int64_t id = 0;
    bool download = false;
    std::unique_ptr<File> file;
    std::string path;
    std::string tmp;
    std::int64_t size = 0;
    std::int64_t next = 0;
    base::Sha256 hash;
    // Download only: the digest at the ends of the last chunks sent, oldest first.
    std::deque<std::pair<std::int64_t, base::Sha256>> marks;
    bool replace = false;
    bool finished = false;
  };
  struct job {
    Request req;
    bool admin = false;
    std::uint64_t ticket = 0;
    std::function<contract::Value()> step;  // a step handed in through RunStep
    bool sweep = false;                     // drops the transfers in dropping_
  };
  // One kind of work and the threads that serve it; the counts under mu_.
  struct lane {
    explicit lane(std::size_t threads) : maxThreads(threads), wake(threads) {}
    const std::size_t maxThreads;
    std::deque<job> queue;
    std::size_t threads = 0;  // started and not yet ended
    std::size_t running = 0;  // jobs being run
    std::size_t idle = 0;     // threads waiting for work
    base::Chan<char> wake;    // work came while a thread waits, or the session stops
  };
  struct closeWait {
    std::mutex mu;
    std::condition_variable cv;
    bool idle = false;
    bool timedOut = false;
  };
  using reply = std::optional<contract::Value>;

  void send(const contract::Value& v, std::uint64_t ticket);
  base::Error deliver(const contract::Value& v, std::uint64_t ticket);
  // Queues j on l and starts a thread for it when none is free. False when the
  // queue is full or the session stops.
  bool enqueue(lane& l, job j, bool always = false);
  void serve(lane& l, std::uint64_t id);
  void runJob(lane& l, job& j);
  // Under mu_: the thread id of l ends now.
  void endThreadLocked(lane& l, std::uint64_t id);
  // Under mu_: the step worker waits for the technician to come back.
  bool awayLocked() const { return awaySince_.has_value() && !transfers_.empty(); }
  void dropAbandoned();
  void release();
  // Joins every thread of the session, those still being registered too; not
  // on one of them.
  void joinThreads();
  // Marks the calling thread as one of the session's (each worker and pump, first).
  void ownThread() const;
  friend struct SessionRelease;
  friend class Reaper;
  friend struct Host;
  // A request's id and op, read leniently, for the answer to a failure; asked
  // only when one came.
  using names = std::function<std::pair<std::int64_t, std::string>()>;
  static names namesOf(const Request& r);
  // Runs op, turning an exception that escapes it into "internal_error".
  void guarded(const names& who, std::uint64_t ticket, const std::function<void()>& op);
  void dispatch(base::Result<Request> r, const names& who, bool admin, std::uint64_t ticket);
  // The technician is here: any abandonment time stops.
  void here();
  static bool isStep(std::string_view op);
  reply handleStep(const Request& r, std::uint64_t ticket);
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
  // Sends its reply itself: the download moves on only once it went.
  reply downloadChunk(const Request& r, std::uint64_t ticket);
  reply uploadOpen(const Request& r);
  reply uploadChunk(const Request& r);
  reply uploadFinish(const Request& r);
  base::Result<std::int64_t> addTransfer(std::shared_ptr<transfer> t);
  std::shared_ptr<transfer> getTransfer(std::int64_t id, bool download);
  void dropTransfer(std::int64_t id);
  void drop(transfer& t);
  void sweep();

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
  // No work waiting or running, and no console pump.
  bool idleLocked() const;

  const Host host_;
  const Emit emit_;
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<Reaper> reaper_;

  std::mutex stepMu_;  // one transfer step at a time
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<transfer>> transfers_;
  std::int64_t nextTransfer_ = 0;
  std::map<std::uint64_t, searchEntry> searches_;  // running registry searches by start order
  std::uint64_t nextSearch_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  lane slow_{2};
  lane steps_{1};
  std::map<std::uint64_t, base::Thread> threads_;  // the lanes' threads by id
  std::vector<std::uint64_t> endedThreads_;        // threads that have returned, to join
  std::uint64_t nextThread_ = 0;
  std::size_t starting_ = 0;  // threads started (or about to be) but not yet in threads_ or pumps_
  std::condition_variable registered_;  // starting_ fell
  std::vector<std::shared_ptr<transfer>> dropping_;  // dropped by Close, for the step worker
  std::optional<base::MonoTime> awaySince_;          // since when the technician is gone
  std::shared_ptr<Session> owner_;                   // the owner's hold, until it lets go
  std::map<std::int64_t, std::shared_ptr<consoleState>> consoles_;
  std::int64_t nextConsole_ = 0;
  std::size_t startingConsoles_ = 0;
  int pumpsRunning_ = 0;
  std::map<std::int64_t, base::Thread> pumps_;
  std::vector<std::int64_t> endedPumps_;  // pumps that have returned, to join
  std::shared_ptr<closeWait> closeWait_;  // while Close waits; its lock comes after mu_
};

// A reply: success with data, or failure with a code and a message (cut to
// kMaxMessageBytes); without an id of at least 1 the failure is "refused".
contract::Value OkReply(std::int64_t id, contract::Value data);
contract::Value FailReply(std::int64_t id, std::string_view code, std::string_view message);

}  // namespace fernlight::remotetools
