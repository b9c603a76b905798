#include "internal/remotetools/session.h"

#include <exception>

#include "internal/base/text.h"
#include "internal/contract/record.h"
#include "internal/remotetools/errors.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInternal =
    "Something went wrong on the device while doing this. The session is still open.";
constexpr std::string_view kBusy =
    "The computer is still working on earlier requests. Wait for their answers, then try again.";

// A member of a request read leniently: the key in any letter case; the last
// of them, or null.
const contract::Value* lenientMember(const contract::Value& tree, std::string_view key) {
  const contract::Value* found = nullptr;
  for (const auto& m : tree.Members()) {
    if (m.key == key || base::EqualFold(m.key, key)) found = &m.value;
  }
  return found;
}

// The session whose worker or console pump the calling thread is, if any.
thread_local const Session* threadOf = nullptr;

Reaper& processReaper() {
  // Made first, the real clock's timers still fire while the reaper is joined.
  (void)base::RealClock();
  // Never destroyed: a session may end while the process's static objects go.
  static Reaper* const instance = new Reaper;
  // Its owner joins it when the process ends, but a session never let go of must
  // not keep the process from ending: past the limit its threads are left to the
  // end of the process.
  static const struct reaperOwner {
    ~reaperOwner() { instance->JoinUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)); }
  } owner;
  return *instance;
}

std::int64_t lenientID(const contract::Value& tree) {
  const contract::Value* v = lenientMember(tree, "id");
  return v ? contract::IntegerOf<std::int64_t>(*v).value_or(0) : 0;
}

std::string lenientOp(const contract::Value& tree) {
  const contract::Value* v = lenientMember(tree, "op");
  return v && v->IsString() ? v->Text() : std::string();
}

// The id and op of a request text read leniently (nothing of a text that is no JSON).
std::pair<std::int64_t, std::string> lenientNames(std::string_view bytes) {
  auto tree = contract::ParseJSON(bytes);
  if (!tree) return {0, {}};
  return {lenientID(*tree), lenientOp(*tree)};
}

}  // namespace

contract::Value OkReply(std::int64_t id, contract::Value data) {
  // data is moved in, where a member of an initializer list would be copied.
  contract::Value v = contract::Value::Object({{"type", "result"}, {"id", id}, {"ok", true}});
  v.Add("data", std::move(data));
  return v;
}

contract::Value FailReply(std::int64_t id, std::string_view code, std::string_view message) {
  if (id < 1) return contract::Value::Object({{"type", "refused"}, {"code", code}, {"message", message}});
  if (message.size() > kMaxMessageBytes) message = message.substr(0, kMaxMessageBytes);
  return contract::Value::Object({{"type", "result"}, {"id", id}, {"ok", false}, {"code", code}, {"message", message}});
}

std::size_t Host::chunkBytes() const { return ChunkBytes >= 1 && ChunkBytes <= 65536 ? ChunkBytes : 65536; }
std::size_t Host::maxBody() const { return MaxBody >= 1 && MaxBody <= 196607 ? MaxBody : 196608; }

void Reaper::made() {
  std::lock_guard lock(mu_);
  ++live_;
}

void Reaper::ended() {
  std::lock_guard lock(mu_);
  --live_;
  cv_.notify_all();
}

void Reaper::adopt(std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  adopted_.push_back(std::move(s));
  cv_.notify_all();
}

void Reaper::Join() { JoinUntil(std::chrono::steady_clock::time_point::max()); }

void Reaper::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto due = [&] { return live_ == 0 || !adopted_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, due);
    } else if (!cv_.wait_until(lock, deadline, due)) {
      return;
    }
    if (adopted_.empty()) return;
    std::vector<std::shared_ptr<Session>> ready;
    ready.swap(adopted_);
    lock.unlock();
    // Each ends here, once its threads have: it calls ended, so the lock is free.
    for (auto& s : ready) {
      s->joinThreads();
      s.reset();
    }
    lock.lock();
  }
}

SessionPtr Host::NewSession(Emit emit) const {
  auto s = std::make_shared<Session>(*this, std::move(emit));
  s->reaper_->made();
  Session* raw = s.get();
  raw->owner_ = std::move(s);
  return SessionPtr(raw);
}

void SessionRelease::operator()(Session* s) const { s->release(); }

Session::Session(Host host, Emit emit)
    : host_(std::move(host)),
      emit_(std::move(emit)),
      clock_(host_.Clock ? host_.Clock : base::RealClock()),
      reaper_(host_.Reaper ? host_.Reaper : std::shared_ptr<Reaper>(&processReaper(), [](Reaper*) {})) {}

Session::~Session() {
  // Every thread of the session has been joined: this runs where its owner let
  // go of it, or in its reaper's Join.
  for (auto& t : dropping_) drop(*t);
  for (auto& [id, t] : transfers_) drop(*t);
  reaper_->ended();
}

void Session::release() {
  closeConsoles();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    slow_.queue.clear();
    steps_.queue.clear();
  }
  slow_.wake.Close();
  steps_.wake.Close();
  if (threadOf == this) {
    // Nothing may wait for the session's threads on one of them: its reaper
    // joins them, and the session ends there.
    std::shared_ptr<Reaper> reaper = reaper_;
    reaper->adopt(std::move(owner_));
    return;
  }
  joinThreads();
  std::shared_ptr<Session> last = std::move(owner_);
}

void Session::ownThread() const { threadOf = this; }

void Session::joinThreads() {
  for (;;) {
    std::map<std::uint64_t, base::Thread> threads;
    std::map<std::int64_t, base::Thread> pumps;
    {
      std::unique_lock lock(mu_);
      registered_.wait(lock, [&] { return starting_ == 0; });
      threads.swap(threads_);
      endedThreads_.clear();
      pumps.swap(pumps_);
      endedPumps_.clear();
    }
    if (threads.empty() && pumps.empty()) return;
    for (auto& [id, t] : threads) t.Join();
    for (auto& [id, t] : pumps) t.Join();
  }
}

void Session::send(const contract::Value& v, std::uint64_t ticket) {
  if (base::Error err = deliver(v, ticket)) host_.Log.Debug("remote tools event not delivered", {{"error", err}});
}

base::Error Session::deliver(const contract::Value& v, std::uint64_t ticket) {
  if (!emit_) return {};
  return emit_(v, ticket);
}

void Session::guarded(const names& who, std::uint64_t ticket, const std::function<void()>& op) {
  std::string what;
  try {
    op();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown exception";
  }
  const auto [id, opName] = who ? who() : std::pair<std::int64_t, std::string>{};
  host_.Log.Error("remote tools request failed inside the executor",
                  {{"op", opName},
                   {"panic", what},
                   {"stack", "not recorded: the failure was an exception"}});
  send(FailReply(id, "internal_error", kInternal), ticket);
}

bool Session::enqueue(lane& l, job j, bool always) {
  std::vector<base::Thread> ended;
  std::uint64_t start = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    const std::size_t limit = &l == &steps_ ? kMaxWaitingSteps : kMaxWaiting;
    if (!always && l.queue.size() >= limit) return false;
    l.queue.push_back(std::move(j));
    wake = l.idle > 0;
    if (l.threads < l.maxThreads && l.threads - l.running < l.queue.size()) {
      ++l.threads;
      ++starting_;
      start = ++nextThread_;
      // Threads that have returned are joined here, outside the lock.
      for (auto it = endedThreads_.begin(); it != endedThreads_.end();) {
        if (auto t = threads_.find(*it); t != threads_.end()) {
          ended.push_back(std::move(t->second));
          threads_.erase(t);
          it = endedThreads_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (wake) l.wake.TrySend(0);
  for (auto& t : ended) t.Join();
  if (start != 0) {
    base::Thread t(
        &l == &steps_ ? "remote tools steps" : "remote tools worker",
        [self = shared_from_this(), &l, start] {
          self->ownThread();
          self->serve(l, start);
        },
        host_.Log);
    std::lock_guard lock(mu_);
    threads_.emplace(start, std::move(t));
    --starting_;
    registered_.notify_all();
  }
  return true;
}

void Session::endThreadLocked(lane& l, std::uint64_t id) {
  --l.threads;
  endedThreads_.push_back(id);
}

void Session::serve(lane& l, std::uint64_t id) {
  // The idle timer stays armed across jobs, so that a worker kept busy sets no
  // timer for every job; when it fires early it is set again for the rest.
  std::optional<base::Timer> idle;
  base::MonoTime lastJob = clock_->Monotonic();
  for (;;) {
    std::optional<job> j;
    bool away = false;
    std::optional<base::MonoTime> awaySince;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return endThreadLocked(l, id);
      if (!l.queue.empty()) {
        j = std::move(l.queue.front());
        l.queue.pop_front();
        ++l.running;
      } else {
        if (&l == &steps_ && awayLocked()) {
          away = true;
          awaySince = awaySince_;
        }
        ++l.idle;
      }
    }
    if (j) {
      // From its start: its reply may be the last thing anyone waits for.
      lastJob = clock_->Monotonic();
      runJob(l, *j);
      continue;
    }
    // Nothing to do: wait for work and, while the technician is away with
    // transfers open, for the end of their time; otherwise end once idle for
    // long enough.
    std::optional<base::Timer> abandon;
    if (away) {
      abandon.emplace(clock_, *awaySince + kAbandoned - clock_->Monotonic());
    } else if (!idle) {
      idle.emplace(clock_, lastJob + kIdleWorker - clock_->Monotonic());
    }
    std::optional<char> woken;
    const bool woke = base::Select({base::RecvCase(l.wake, woken), base::TimerCase(away ? *abandon : *idle)}) == 0;
    std::unique_lock lock(mu_);
    --l.idle;
    if (woke) continue;
    if (away) {
      lock.unlock();
      dropAbandoned();
      continue;
    }
    idle.reset();
    if (clock_->Monotonic() - lastJob < kIdleWorker) continue;
    if (stopping_ || (l.queue.empty() && !(&l == &steps_ && awayLocked()))) return endThreadLocked(l, id);
  }
}

void Session::runJob(lane& l, job& j) {
  if (j.step) {
    // It takes stepMu_ itself where it needs it (UploadPosition, ResumeDownload).
    guarded({}, j.ticket, [&] {
      if (contract::Value out = j.step(); !out.IsNull()) send(out, j.ticket);
    });
  } else if (&l == &steps_) {
    std::lock_guard step(stepMu_);
    if (j.sweep) {
      sweep();
    } else {
      guarded(namesOf(j.req), j.ticket, [&] {
        if (reply out = handleStep(j.req, j.ticket); out && !out->IsNull()) send(*out, j.ticket);
      });
    }
  } else {
    guarded(namesOf(j.req), j.ticket, [&] {
      if (reply out = handleSlow(j.req, j.admin); out && !out->IsNull()) send(*out, j.ticket);
    });
  }
  std::lock_guard lock(mu_);
  --l.running;
  if (idleLocked() && closeWait_) {
    std::lock_guard waitLock(closeWait_->mu);
    closeWait_->idle = true;
    closeWait_->cv.notify_all();
  }
}

void Session::Handle(std::string_view bytes, bool admin, std::uint64_t ticket) {
  here();
  const names who = [bytes] { return lenientNames(bytes); };
  guarded(who, ticket, [&] { dispatch(Parse(bytes), who, admin, ticket); });
}

void Session::Handle(std::size_t size, const contract::Value& tree, bool admin, std::uint64_t ticket) {
  here();
  const names who = [&tree] { return std::pair{lenientID(tree), lenientOp(tree)}; };
  guarded(who, ticket, [&] { dispatch(Parse(size, tree), who, admin, ticket); });
}

// A request that was parsed has exactly the members its operation allows, so
// its own id and op are what a lenient reading would find.
Session::names Session::namesOf(const Request& r) {
  return [&r] { return std::pair{r.ID, r.Op}; };
}

void Session::dispatch(base::Result<Request> r, const names& who, bool admin, std::uint64_t ticket) {
  if (!r) {
    send(FailReply(who().first, "invalid_request", stripBadRequest(r.error().Text())), ticket);
    return;
  }
  if (isStep(r->Op)) {
    const std::int64_t id = r->ID;
    const bool silent = r->Op == "download_close" || r->Op == "upload_abort";
    if (!enqueue(steps_, job{std::move(*r), admin, ticket}, silent) && !silent) {
      send(FailReply(id, "busy", kBusy), ticket);
    }
    return;
  }
  if (reply out = handleFast(*r, ticket); out) {
    if (!out->IsNull()) send(*out, ticket);
    return;
  }
  const std::int64_t id = r->ID;
  if (!enqueue(slow_, job{std::move(*r), admin, ticket})) send(FailReply(id, "busy", kBusy), ticket);
}

void Session::here() {
  std::lock_guard lock(mu_);
  awaySince_.reset();
}

void Session::RunStep(std::function<contract::Value()> step, std::uint64_t ticket) {
  here();
  job j;
  j.step = std::move(step);
  j.ticket = ticket;
  if (!enqueue(steps_, std::move(j))) {
    send(FailReply(0, "busy", kBusy), ticket);
  }
}

void Session::TechnicianGone() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || transfers_.empty()) return;
    awaySince_ = clock_->Monotonic();
  }
  // The step worker keeps the time; one starts if none is there.
  job j;
  j.sweep = true;
  (void)enqueue(steps_, std::move(j), true);
}

void Session::dropAbandoned() {
  std::map<std::int64_t, std::shared_ptr<transfer>> old;
  {
    std::lock_guard lock(mu_);
    if (!awaySince_ || clock_->Monotonic() - *awaySince_ < kAbandoned) return;
    awaySince_.reset();
    old.swap(transfers_);
  }
  if (!old.empty()) host_.Log.Info("abandoned transfers dropped", {{"transfers", std::int64_t(old.size())}});
  std::lock_guard step(stepMu_);
  for (auto& [id, t] : old) drop(*t);
}

bool Session::isStep(std::string_view op) {
  return op == "upload_open" || op == "upload_chunk" || op == "upload_finish" || op == "download_open" ||
         op == "download_chunk" || op == "download_close" || op == "upload_abort";
}

// On the step worker, under stepMu_. A null value: done, nothing to answer.
Session::reply Session::handleStep(const Request& r, std::uint64_t ticket) {
  const std::string_view op = r.Op;
  if (op == "upload_open") return uploadOpen(r);
  if (op == "upload_chunk") return uploadChunk(r);
  if (op == "upload_finish") return uploadFinish(r);
  if (op == "download_open") return downloadOpen(r);
  if (op == "download_chunk") return downloadChunk(r, ticket);
  dropTransfer(r.TransferID);  // download_close, upload_abort
  return contract::Value();
}

// nullopt: not a fast operation. A null value: done, nothing to answer.
Session::reply Session::handleFast(const Request& r, std::uint64_t ticket) {
  const std::string_view op = r.Op;
  if (op == "console_open") return consoleOpen(r, ticket);
  if (op.starts_with("console_")) return consoleOp(r);
  if (op == "reg_search_cancel") {
    cancelSearch(r.SearchID);
    return contract::Value();
  }
  return std::nullopt;
}

Session::reply Session::handleSlow(const Request& r, bool admin) {
  const std::string_view op = r.Op;
  if (op == "drives") return drives(r);
  if (op == "list_dir") return listDir(r);
  if (op == "mkdir") return mkdir(r);
  if (op == "delete") return remove(r);
  if (op == "rename") return rename(r);
  if (op == "processes") return processes(r);
  if (op == "kill") return kill(r);
  if (op == "services") return services(r);
  if (op == "service_control") return serviceControl(r);
  if (op == "service_start_type") return serviceStartType(r);
  if (op == "events") return events(r, admin);  // the only operation that reads admin
  if (op.starts_with("reg_")) return handleRegistry(r);
  return FailReply(r.ID, codeOf(ErrUnsupported), ErrUnsupported.Text());
}

// On the step worker, under stepMu_.
void Session::sweep() {
  std::vector<std::shared_ptr<transfer>> list;
  {
    std::lock_guard lock(mu_);
    list.swap(dropping_);
  }
  for (auto& t : list) drop(*t);
}

void Session::Close() {
  bool drops = false;
  std::vector<base::CancelFunc> searches;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, t] : transfers_) dropping_.push_back(std::move(t));
    transfers_.clear();
    drops = !dropping_.empty();
    for (const auto& [token, e] : searches_) searches.push_back(e.cancel);
  }
  // A search would otherwise run on to its own 120 s limit, past the wait
  // below and into the session's end, for results nobody is left to read;
  // cancelled, it ends at its next key.
  for (const auto& cancel : searches) cancel();
  closeConsoles();
  // The transfers are dropped on the step worker, after the step that may be
  // running with one of them, so that Close waits no longer than below for it.
  if (drops) {
    job j;
    j.sweep = true;
    (void)enqueue(steps_, std::move(j), true);
  }
  // The timer may still be firing after Close returned, so what it touches is
  // shared, never the session itself.
  auto wait = std::make_shared<closeWait>();
  {
    std::lock_guard lock(mu_);
    if (idleLocked()) return;
    closeWait_ = wait;
  }
  const base::TimerID timer = clock_->Schedule(10s, [wait] {
    std::lock_guard lock(wait->mu);
    wait->timedOut = true;
    wait->cv.notify_all();
  });
  bool late = false;
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->idle || wait->timedOut; });
    late = !wait->idle;
  }
  clock_->Cancel(timer);
  {
    std::lock_guard lock(mu_);
    closeWait_.reset();
  }
  if (late) host_.Log.Warn("remote tools work still running when the session closed");
}

}  // namespace fernlight::remotetools
