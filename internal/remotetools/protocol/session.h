// One viewer's remote-tools session: it parses each request, hands it to the
// area that answers it (see area.h) and answers through the emit callback.
//
// Threads and locks. Transfer steps (and the steps handed in through RunStep)
// run one at a time, in the order they came, on the session's step worker;
// slow operations wait in a bounded queue served by up to two workers. The
// workers start with the first request of their kind and end once idle for
// kIdleWorker (at once after Close), so a session nobody uses holds no thread.
// The session's threads and areas hold a SessionState (its lanes, queues,
// lock, flags, areas and emit), never the Session, which is only the owner's
// handle: its end stops the workers and joins them, unless it comes on one of
// them (inside emit) or while an operation still runs; the state's end is then
// handed to its reaper (base::Reaper), which joins the threads once they have
// all returned and lets go of the state on a thread of none of them. The
// state's end is promised to that reaper from its making, so the reaper's Join
// waits for it. mu_ guards the stopping and closed flags, the queues and their
// thread counts, the threads areas start (console pumps) and the technician's
// absence; it is held only for those, never while an area's hook (but Held),
// emit or a thread's start or join is called. Order: the files area's step
// lock (it keeps a transfer step and UploadPosition or ResumeDownload apart),
// then the consoles area's lock (under which a pump's thread is reserved),
// then mu_, then the files area's table lock (Held) and the reapers' count of
// changes (Poke); the reaper's own lock is never taken under mu_.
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
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/digest.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/reaper.h"
#include "internal/base/thread.h"
#include "internal/contract/json.h"
// The Host carries the rules by value; nothing of them is called here.
#include "internal/remotetools/files/rules.h"
#include "internal/remotetools/protocol/area.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

// What a Host may offer, each in its own area's library.
class FileSystem;       // files
class ConsoleLauncher;  // consoles
class ProcessControl;   // processes and services
class EventLogReader;   // event logs
class RegStore;         // the registry (administration tools); no host of this program has one
class Session;
class SessionState;

// The owner's hold on a session (see Session).
using SessionPtr = std::unique_ptr<Session>;

// Takes one reply or event. ticket is the one given to Handle with the request
// it answers (0 for none), so a caller can match replies without trusting
// the request ids a viewer chose. May be called from several threads at once.
// An error says the reply did not go: a download chunk's then leaves the
// download where it was, to be asked for again.
using Emit = std::function<base::Error(const contract::Value& reply, std::uint64_t ticket)>;

// A download chunk's successful reply, for an emitter that writes its text
// itself (AppendChunkReply) straight into the buffer that goes out, rather than
// the file bytes' base64 into a reply value and that value into a text.
struct ChunkReply {
  std::int64_t ID = 0;
  std::string_view Bytes;  // the file's bytes, valid during the call only
  std::int64_t Offset = 0;
  bool Eof = false;
  std::string SHA256;     // with Eof: the whole file's, in hex
  std::int64_t Size = 0;  // with Eof: the bytes sent in all
};
// Takes a chunk's reply as Emit takes other replies (the same error meaning).
using EmitChunk = std::function<base::Error(const ChunkReply& reply, std::uint64_t ticket)>;

// The largest file moved.
inline constexpr std::int64_t kMaxFile = std::int64_t(1) << 32;
// Slow requests that may wait for a worker; one more is answered "busy".
inline constexpr std::size_t kMaxWaiting = 32;
// Transfer steps that may wait for the step worker; one more is answered
// "busy" (a close or abort, which has no answer, takes its transfer out at
// once and leaves at most one tidying step waiting).
inline constexpr std::size_t kMaxWaitingSteps = 64;
// How long Close waits for running and waiting work.
inline constexpr base::Duration kCloseWait = std::chrono::seconds(10);
// A worker with nothing to do for this long ends; the next request starts one.
inline constexpr base::Duration kIdleWorker = std::chrono::seconds(5);
// How long the transfers of a technician who left are kept for a resume: as
// long as the gateway keeps a session for a reconnection at most.
inline constexpr base::Duration kAbandoned = std::chrono::minutes(10);
// How much of a failure's message a reply carries.
inline constexpr std::size_t kMaxMessageBytes = 1500;

// What a session is made with. An area whose part is missing (none of the
// five below) answers its operations as unsupported; the areas a session has
// at all are those whose factories are listed in Areas, by whoever builds the
// host (an operation of none is unsupported too).
struct Host {
  std::shared_ptr<FileSystem> Files;
  std::shared_ptr<ConsoleLauncher> Consoles;
  std::shared_ptr<ProcessControl> Processes;
  std::shared_ptr<EventLogReader> EventLogs;
  std::shared_ptr<RegStore> Registry;
  std::vector<AreaFactory> Areas;
  remotetools::Rules Rules;
  base::Logger Log;
  std::int64_t ChunkBytes = 0;         // 1 to 65,536, else 65,536
  std::int64_t MaxBody = 0;            // 1 to 196,607, else 196,608
  std::shared_ptr<base::Clock> Clock;  // the real clock when empty
  std::int64_t FileLimit = 0;          // the largest file; 0 is kMaxFile (tests set less)
  base::Hasher Hasher;                 // the file transfers' SHA-256 digests; Sha256's when empty
  // Joins sessions let go of on their own threads; none: the process's, joined
  // when the process ends.
  std::shared_ptr<base::Reaper> Reaper;

  std::size_t chunkBytes() const;
  std::size_t maxBody() const;
  std::int64_t fileLimit() const { return FileLimit > 0 && FileLimit < kMaxFile ? FileLimit : kMaxFile; }
  // With emitChunk, download chunks' replies go there instead of to emit.
  SessionPtr NewSession(Emit emit, EmitChunk emitChunk = {}) const;
};

// What a session's threads and its areas hold: everything they touch. Made
// only through NewSession, and never held by its owner but through its
// Session; an area keeps a reference to it (the state outlives its areas).
class SessionState : public std::enable_shared_from_this<SessionState> {
 public:
  SessionState(Host host, Emit emit, EmitChunk emitChunk);
  // Once no thread of it is left; drops what transfers remain.
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const Host& host() const { return host_; }
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }
  // A reply or event to emit; a failure is logged.
  void Send(const contract::Value& v, std::uint64_t ticket);
  // The same, saying whether it went.
  base::Error Deliver(const contract::Value& v, std::uint64_t ticket);
  // A download chunk's reply through the session's EmitChunk: none when it has
  // none (the caller delivers OkReply(ChunkData(...)) instead).
  std::optional<base::Error> DeliverChunk(const ChunkReply& r, std::uint64_t ticket);
  // A thread of the session's about to start: from now on the session is not
  // idle (Close waits for it) and its threads are not all joined until it is.
  // Its id goes to StartThread, which must follow.
  std::uint64_t ReserveThread();
  // Starts fn on the reserved thread, joined with the session's workers.
  void StartThread(std::uint64_t reserved, std::string_view name, std::function<void()> fn);
  // As Session::SweepSoon.
  void SweepSoon();

 private:
  friend class Session;
  friend struct Host;
  struct job {
    Request req;
    bool admin = false;
    std::uint64_t ticket = 0;
    Area* area = nullptr;                   // the request's
    std::function<contract::Value()> step;  // a step handed in through RunStep
    bool sweep = false;                     // drops what the areas' Close set aside
    bool abandon = false;                   // drops what a technician away too long left
  };
  // One kind of work and the threads that serve it; the counts under mu_.
  struct lane {
    explicit lane(std::size_t threads) : maxThreads(threads), wake(threads) {}
    const std::size_t maxThreads;
    std::deque<job> queue;
    std::size_t threads = 0;  // started and not yet ended
    std::size_t running = 0;  // jobs being run
    std::size_t working = 0;  // of those, jobs whose operation has not returned (its answer not yet on its way)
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

  // What the Session forwards (see there).
  void Handle(std::string_view bytes, bool admin, std::uint64_t ticket);
  void Handle(std::size_t size, const contract::Value& tree, bool admin, std::uint64_t ticket);
  void Shut();
  bool Settle(base::MonoTime deadline);
  void RunStep(std::int64_t id, std::string_view op, std::function<contract::Value()> step, std::uint64_t ticket);
  bool TechnicianGone(std::function<void()> emptied);
  // The owner let go: stops the workers and the areas. True when their
  // threads may be joined on the calling thread: it is none of them, no
  // operation still runs and no thread is half started (by the caller itself,
  // when it lets go inside emit between ReserveThread and StartThread).
  bool stop();

  // Queues j on l and starts a thread for it when none is free. False when the
  // queue is full or the session stops. A sweep is queued only when none waits.
  bool enqueue(lane& l, job j, bool always = false);
  void serve(lane& l, std::uint64_t id);
  void runJob(lane& l, job& j);
  // Under mu_: the thread id of l ends now.
  void endThreadLocked(lane& l, std::uint64_t id);
  // Under mu_: every thread of the session has returned (or none started).
  bool quietLocked() const;
  // Under mu_: a thread of the session has returned or was registered; the
  // reaper hears when the session, let go of, has fallen quiet.
  void threadEndedLocked();
  // Under mu_: wakes the idle workers, which then see why.
  void wakeIdleLocked();
  // Under mu_: the step worker waits for the technician to come back.
  bool awayLocked() const;
  // Under mu_: an area holds what the technician may come back for.
  bool heldLocked() const;
  // Under mu_: the threads that have returned, out of threads_ to be joined.
  std::vector<base::Thread> takeEndedLocked();
  // Under mu_: Close is waiting and no work is left: it returns.
  void noteIdleLocked();
  // The area that answers op and its lane; null (and the slow lane) for none.
  Area* areaOf(std::string_view op, Lane& lane) const;
  // The answer to an operation no area of the session's answers.
  static reply unsupported(const Request& r);
  // On the step worker, as its job: dropped runs once the areas have let go.
  void dropAbandoned(const std::function<void()>& dropped);
  // Joins every thread of the session, those still being registered too; not
  // on one of them.
  void joinThreads();
  // Marks the calling thread as one of the session's (each worker and pump, first).
  void ownThread() const;
  // Whether the calling thread is one of the session's.
  bool onOwnThread() const;
  // A request's id and op, read leniently, for the answer to a failure; asked
  // only when one came.
  using names = std::function<std::pair<std::int64_t, std::string>()>;
  static names namesOf(const Request& r);
  // Runs op, turning an exception that escapes it into "internal_error".
  void guarded(const names& who, std::uint64_t ticket, const std::function<void()>& op);
  void dispatch(base::Result<Request> r, const names& who, bool admin, std::uint64_t ticket);
  // The technician is here: any abandonment time stops.
  void here();
  void sweep();
  // No work waiting or running, and no thread of an area's running.
  bool idleLocked() const;

  const Host host_;
  const Emit emit_;
  const EmitChunk emitChunk_;
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<base::Reaper> reaper_;
  base::Reaper::Token live_;  // the state's end, promised to reaper_

  std::vector<std::unique_ptr<Area>> areas_;  // made with the state, gone before its end
  mutable std::mutex mu_;
  bool stopping_ = false;
  bool closed_ = false;            // Close began: idle workers end at once
  bool sweepWaiting_ = false;      // a sweep waits in the step queue
  bool sweepOnStop_ = false;       // the step worker, ending, drops what the areas hold
  std::function<void()> emptied_;  // for TechnicianGone, while the technician is away
  lane slow_{2};
  lane steps_{1};
  std::map<std::uint64_t, base::Thread> threads_;  // the lanes' and the areas' threads by id
  std::vector<std::uint64_t> endedThreads_;        // threads that have returned, to join
  std::uint64_t nextThread_ = 0;
  std::size_t starting_ = 0;                 // threads started (or about to be) but not yet in threads_
  std::size_t areaThreadsRunning_ = 0;       // reserved threads whose fn has not returned
  std::condition_variable registered_;       // starting_ fell
  std::optional<base::MonoTime> awaySince_;  // since when the technician is gone
  std::shared_ptr<closeWait> closeWait_;     // while Close waits; its lock comes after mu_
};

// The owner's hold on a session. Its end stops the workers once the operation
// each is running ends (requests still waiting are dropped unanswered, a
// download's re-reading stops at its next block), drops what the areas hold as
// soon as no transfer step runs, and joins the idle workers. It waits for no
// operation: while one still runs, or when the owner lets go on one of the
// session's own threads (inside emit), the state's end is handed to its
// reaper, and nothing of the owner is touched after emit returns. The owner
// may let go inside emit on its own thread too (in Handle or RunStep).
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Parses and runs one request; every outcome goes to emit.
  void Handle(std::string_view bytes, bool admin, std::uint64_t ticket = 0);
  // The same for a request text of size bytes that its caller read strictly
  // already, as tree.
  void Handle(std::size_t size, const contract::Value& tree, bool admin, std::uint64_t ticket = 0);
  // Closes every area (the transfers are dropped, the registry searches
  // cancelled, also those that start later, the consoles closed) and waits up
  // to kCloseWait for running and waiting work: Shut, then Settle.
  void Close();
  // Close in two halves, for an owner that closes several sessions within one
  // bound: Shut closes the areas and lets the idle workers end (later ones end
  // as soon as they have nothing to do); Settle waits until no work runs or
  // waits, or until the deadline of the session's clock, false (and a Warn
  // record) when that came first.
  void Shut();
  bool Settle(base::MonoTime deadline);

  // Runs step on the step worker after the transfer steps handed in before it;
  // what it gives (unless null) goes to emit with ticket. id and op are the
  // request's it answers, for the answer when it cannot run ("busy") or fails.
  void RunStep(std::int64_t id, std::string_view op, std::function<contract::Value()> step, std::uint64_t ticket);
  // The technician left: unless a request comes meanwhile, what the areas
  // hold for them (the open transfers) goes kAbandoned from now, also what a
  // request already under way comes to hold later. True when the areas hold
  // nothing now; otherwise emptied, unless the technician came back, runs on
  // the step worker once what they held went.
  bool TechnicianGone(std::function<void()> emptied = {});
  // The areas drop what they set aside (Close) on the step worker, after the
  // steps handed in before; one such tidying waits at most.
  void SweepSoon();

  // The session's clock, on which Settle's deadline is.
  const std::shared_ptr<base::Clock>& clock() const { return st_->clock(); }

  // The session's area of type A, or null; it lives as long as the Session at
  // least.
  template <class A>
  A* Find() const {
    for (const auto& a : st_->areas_) {
      if (auto* p = dynamic_cast<A*>(a.get())) return p;
    }
    return nullptr;
  }

 private:
  friend struct Host;
  explicit Session(std::shared_ptr<SessionState> st) : st_(std::move(st)) {}

  std::shared_ptr<SessionState> st_;
};

// A reply: success with data, or failure with a code and a message (cut to
// kMaxMessageBytes); without an id of at least 1 the failure is "refused".
contract::Value OkReply(std::int64_t id, contract::Value data);
// A download chunk's data as a reply value, and the text of its whole reply,
// which is what AppendJSON writes of OkReply(r.ID, ChunkData(r)).
contract::Value ChunkData(const ChunkReply& r);
void AppendChunkReply(std::string& out, const ChunkReply& r);
contract::Value FailReply(std::int64_t id, std::string_view code, std::string_view message);

}  // namespace fernlight::remotetools
