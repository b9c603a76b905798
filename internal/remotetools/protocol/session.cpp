#include "internal/remotetools/protocol/session.h"

#include <algorithm>
#include <exception>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/contract/record.h"
#include "internal/remotetools/protocol/errors.h"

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
thread_local const SessionState* threadOf = nullptr;

// What a session's end is promised as.
constexpr std::string_view kSessionKind = "remote tools session";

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

contract::Value ChunkData(const ChunkReply& r) {
  // Added one by one: an initializer list's members are copied, the chunk's text with them.
  contract::Value data = contract::Value::Object();
  data.Add("data", base::EncodeBase64(r.Bytes));
  data.Add("eof", r.Eof);
  data.Add("offset", r.Offset);
  if (r.Eof) {
    data.Add("sha256", r.SHA256);
    data.Add("size", r.Size);
  }
  return data;
}

void AppendChunkReply(std::string& out, const ChunkReply& r) {
  // Base64 and hex need no escaping: the chunk is encoded where it goes.
  out += R"({"type":"result","id":)";
  out += std::to_string(r.ID);
  out += R"(,"ok":true,"data":{"data":")";
  base::AppendBase64(out, r.Bytes);
  out += R"(","eof":)";
  out += r.Eof ? "true" : "false";
  out += R"(,"offset":)";
  out += std::to_string(r.Offset);
  if (r.Eof) {
    out += R"(,"sha256":")";
    out += r.SHA256;
    out += R"(","size":)";
    out += std::to_string(r.Size);
  }
  out += "}}";
}

contract::Value FailReply(std::int64_t id, std::string_view code, std::string_view message) {
  if (id < 1) return contract::Value::Object({{"type", "refused"}, {"code", code}, {"message", message}});
  message = base::CutUTF8(message, kMaxMessageBytes);
  return contract::Value::Object({{"type", "result"}, {"id", id}, {"ok", false}, {"code", code}, {"message", message}});
}

std::size_t Host::chunkBytes() const { return ChunkBytes >= 1 && ChunkBytes <= 65536 ? ChunkBytes : 65536; }
std::size_t Host::maxBody() const { return MaxBody >= 1 && MaxBody <= 196607 ? MaxBody : 196608; }

SessionPtr Host::NewSession(Emit emit, EmitChunk emitChunk) const {
  auto st = std::make_shared<SessionState>(*this, std::move(emit), std::move(emitChunk));
  // What sessions let go of earlier left behind goes first.
  st->reaper_->Collect();
  return SessionPtr(new Session(std::move(st)));
}

SessionState::SessionState(Host host, Emit emit, EmitChunk emitChunk)
    : host_(std::move(host)),
      emit_(std::move(emit)),
      emitChunk_(std::move(emitChunk)),
      clock_(host_.Clock ? host_.Clock : base::RealClock()),
      reaper_(host_.Reaper ? host_.Reaper
                           : std::shared_ptr<base::Reaper>(&base::ProcessReaper(), [](base::Reaper*) {})),
      live_(reaper_->Live(std::string(kSessionKind))) {
  for (const AreaFactory& make : host_.Areas) {
    if (auto a = make ? make(*this) : nullptr) areas_.push_back(std::move(a));
  }
}

SessionState::~SessionState() {
  // Every thread of the session has been joined: this runs where its owner let
  // go of it, or in its reaper's Join. The areas drop what they still hold
  // before the reaper hears of the end.
  areas_.clear();
  live_ = {};
}

Session::~Session() {
  const std::shared_ptr<base::Reaper> reaper = st_->reaper_;
  if (st_->stop()) {
    // The idle workers end at once. A caller up this thread's stack (Handle,
    // inside emit) may still hold the state: it then ends there.
    st_->joinThreads();
    st_.reset();
    reaper->Collect();
    return;
  }
  // Nothing waits for the session's threads on one of them, nor for an
  // operation that may never end: its reaper joins them once they have
  // returned, and the state ends there (as the reaper lets go of it).
  const bool own = st_->onOwnThread();
  SessionState* raw = st_.get();
  reaper->AdoptEnd(
      std::string(kSessionKind),
      [raw] {
        std::lock_guard lock(raw->mu_);
        return raw->quietLocked();
      },
      [st = std::move(st_)] { st->joinThreads(); });
  if (!own) reaper->Collect();
}

bool SessionState::stop() {
  // A download's re-reading stops at its next block once its transfer is closed.
  for (const auto& a : areas_) {
    a->Stop();
    (void)a->Close();
  }
  bool sweepHere = false, busy = false;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    slow_.queue.clear();
    steps_.queue.clear();
    sweepWaiting_ = false;
    emptied_ = nullptr;
    // A job whose answer is on its way ends at once; one still in its
    // operation may be waiting for a disk that does not answer.
    busy = slow_.working > 0 || steps_.working > 0 || starting_ > 0;
    // What the areas hold goes now, unless a transfer step still uses it: the
    // step worker then drops it as it ends.
    sweepOnStop_ = steps_.running > 0;
    sweepHere = !sweepOnStop_;
  }
  slow_.wake.Close();
  steps_.wake.Close();
  if (sweepHere) sweep();
  return !busy && !onOwnThread();
}

void Session::Handle(std::string_view bytes, bool admin, std::uint64_t ticket) {
  // Held for the call: the owner may let go of this Session inside emit.
  const std::shared_ptr<SessionState> st = st_;
  st->Handle(bytes, admin, ticket);
}

void Session::Handle(std::size_t size, const contract::Value& tree, bool admin, std::uint64_t ticket) {
  const std::shared_ptr<SessionState> st = st_;
  st->Handle(size, tree, admin, ticket);
}

void Session::Close() {
  st_->Shut();
  (void)st_->Settle(st_->clock_->Monotonic() + kCloseWait);
}

void Session::Shut() { st_->Shut(); }

bool Session::Settle(base::MonoTime deadline) { return st_->Settle(deadline); }

void Session::RunStep(std::int64_t id, std::string_view op, std::function<contract::Value()> step,
                      std::uint64_t ticket) {
  const std::shared_ptr<SessionState> st = st_;
  st->RunStep(id, op, std::move(step), ticket);
}

bool Session::TechnicianGone(std::function<void()> emptied) { return st_->TechnicianGone(std::move(emptied)); }

void Session::SweepSoon() { st_->SweepSoon(); }

void SessionState::ownThread() const { threadOf = this; }

bool SessionState::onOwnThread() const { return threadOf == this; }

void SessionState::joinThreads() {
  for (;;) {
    std::map<std::uint64_t, base::Thread> threads;
    {
      std::unique_lock lock(mu_);
      registered_.wait(lock, [&] { return starting_ == 0; });
      threads.swap(threads_);
      endedThreads_.clear();
    }
    if (threads.empty()) return;
    for (auto& [id, t] : threads) t.Join();
  }
}

void SessionState::Send(const contract::Value& v, std::uint64_t ticket) {
  if (base::Error err = Deliver(v, ticket)) host_.Log.Debug("remote tools event not delivered", {{"error", err}});
}

base::Error SessionState::Deliver(const contract::Value& v, std::uint64_t ticket) {
  if (!emit_) return {};
  return emit_(v, ticket);
}

std::optional<base::Error> SessionState::DeliverChunk(const ChunkReply& r, std::uint64_t ticket) {
  if (!emitChunk_) return std::nullopt;
  return emitChunk_(r, ticket);
}

void SessionState::guarded(const names& who, std::uint64_t ticket, const std::function<void()>& op) {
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
                  {{"op", opName}, {"panic", what}, {"stack", "not recorded: the failure was an exception"}});
  Send(FailReply(id, "internal_error", kInternal), ticket);
}

bool SessionState::enqueue(lane& l, job j, bool always) {
  std::vector<base::Thread> ended;
  std::uint64_t start = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (j.sweep) {
      // One waiting sweep drops whatever was set aside before it runs.
      if (sweepWaiting_) return true;
      sweepWaiting_ = true;
    }
    const std::size_t limit = &l == &steps_ ? kMaxWaitingSteps : kMaxWaiting;
    if (!always && l.queue.size() >= limit) return false;
    l.queue.push_back(std::move(j));
    wake = l.idle > 0;
    if (l.threads < l.maxThreads && l.threads - l.running < l.queue.size()) {
      ++l.threads;
      ++starting_;
      start = ++nextThread_;
      // Threads that have returned are joined here, outside the lock.
      ended = takeEndedLocked();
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
    // It may have returned already.
    threadEndedLocked();
  }
  return true;
}

void SessionState::endThreadLocked(lane& l, std::uint64_t id) {
  --l.threads;
  endedThreads_.push_back(id);
  threadEndedLocked();
}

bool SessionState::quietLocked() const {
  return slow_.threads == 0 && steps_.threads == 0 && areaThreadsRunning_ == 0 && starting_ == 0;
}

void SessionState::threadEndedLocked() {
  if (stopping_ && quietLocked()) reaper_->Poke();
}

void SessionState::wakeIdleLocked() {
  for (lane* l : {&slow_, &steps_}) {
    for (std::size_t i = 0; i < l->idle; ++i) l->wake.TrySend(0);
  }
}

void SessionState::serve(lane& l, std::uint64_t id) {
  // The idle timer stays armed across jobs, so that a worker kept busy sets no
  // timer for every job; when it fires early it is set again for the rest.
  std::optional<base::Timer> idle;
  base::MonoTime lastJob = clock_->Monotonic();
  for (;;) {
    std::optional<job> j;
    bool away = false;
    std::optional<base::MonoTime> awaySince;
    {
      std::unique_lock lock(mu_);
      if (stopping_) {
        if (&l == &steps_ && sweepOnStop_) {
          // Let go of while a step ran: what the areas hold goes now.
          sweepOnStop_ = false;
          lock.unlock();
          sweep();
          lock.lock();
        }
        return endThreadLocked(l, id);
      }
      if (!l.queue.empty()) {
        j = std::move(l.queue.front());
        l.queue.pop_front();
        if (j->sweep) sweepWaiting_ = false;
        ++l.running;
        ++l.working;
      } else {
        if (&l == &steps_ && awayLocked()) {
          away = true;
          awaySince = awaySince_;
        } else if (closed_) {
          // Closed: nothing is kept for anyone, so an idle worker ends now.
          return endThreadLocked(l, id);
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
    // Both at their time, however long this thread took to get here.
    std::optional<base::Timer> abandon;
    if (away) {
      abandon.emplace(clock_, *awaySince + kAbandoned);
    } else if (!idle) {
      idle.emplace(clock_, lastJob + kIdleWorker);
    }
    std::optional<char> woken;
    const bool woke = base::Select({base::RecvCase(l.wake, woken), base::TimerCase(away ? *abandon : *idle)}) == 0;
    std::unique_lock lock(mu_);
    --l.idle;
    if (woke) continue;
    if (away) {
      // Dropping the transfers closes and removes files: work like a step's,
      // which a disk that does not answer may hold up.
      ++l.running;
      ++l.working;
      lock.unlock();
      job j;
      j.abandon = true;
      runJob(l, j);
      continue;
    }
    idle.reset();
    if (clock_->Monotonic() - lastJob < kIdleWorker) continue;
    if (stopping_ || (l.queue.empty() && !(&l == &steps_ && awayLocked()))) return endThreadLocked(l, id);
  }
}

void SessionState::runJob(lane& l, job& j) {
  bool working = true;
  const auto operationDone = [&] {
    std::lock_guard lock(mu_);
    --l.working;
    working = false;
  };
  if (j.step) {
    // It takes the files area's step lock itself where it needs it
    // (UploadPosition, ResumeDownload).
    guarded(namesOf(j.req), j.ticket, [&] {
      contract::Value out = j.step();
      operationDone();
      if (!out.IsNull()) Send(out, j.ticket);
    });
  } else if (j.sweep) {
    sweep();
  } else if (j.abandon) {
    dropAbandoned(operationDone);
  } else {
    guarded(namesOf(j.req), j.ticket, [&] {
      reply out = j.area ? j.area->Handle(j.req, j.admin, j.ticket) : unsupported(j.req);
      operationDone();
      if (out && !out->IsNull()) Send(*out, j.ticket);
    });
  }
  std::lock_guard lock(mu_);
  if (working) --l.working;
  --l.running;
  noteIdleLocked();
}

void SessionState::noteIdleLocked() {
  if (!idleLocked() || !closeWait_) return;
  std::lock_guard waitLock(closeWait_->mu);
  closeWait_->idle = true;
  closeWait_->cv.notify_all();
}

std::vector<base::Thread> SessionState::takeEndedLocked() {
  std::vector<base::Thread> ended;
  for (auto it = endedThreads_.begin(); it != endedThreads_.end();) {
    if (auto t = threads_.find(*it); t != threads_.end()) {
      ended.push_back(std::move(t->second));
      threads_.erase(t);
      it = endedThreads_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

bool SessionState::idleLocked() const {
  return slow_.queue.empty() && slow_.running == 0 && steps_.queue.empty() && steps_.running == 0 &&
         areaThreadsRunning_ == 0;
}

std::uint64_t SessionState::ReserveThread() {
  std::lock_guard lock(mu_);
  ++areaThreadsRunning_;
  ++starting_;
  return ++nextThread_;
}

void SessionState::StartThread(std::uint64_t id, std::string_view name, std::function<void()> fn) {
  base::Thread t(
      std::string(name),
      [self = shared_from_this(), id, fn = std::move(fn)] {
        self->ownThread();
        fn();
        std::lock_guard lock(self->mu_);
        --self->areaThreadsRunning_;
        self->endedThreads_.push_back(id);
        self->threadEndedLocked();
        self->noteIdleLocked();
      },
      host_.Log);
  std::vector<base::Thread> done;
  {
    std::lock_guard lock(mu_);
    threads_.emplace(id, std::move(t));
    --starting_;
    registered_.notify_all();
    // It may have returned already.
    threadEndedLocked();
    // Threads that have returned are joined here, outside the lock.
    done = takeEndedLocked();
  }
  for (auto& d : done) d.Join();
}

void SessionState::Handle(std::string_view bytes, bool admin, std::uint64_t ticket) {
  here();
  const names who = [bytes] { return lenientNames(bytes); };
  guarded(who, ticket, [&] { dispatch(Parse(bytes), who, admin, ticket); });
}

void SessionState::Handle(std::size_t size, const contract::Value& tree, bool admin, std::uint64_t ticket) {
  here();
  const names who = [&tree] { return std::pair{lenientID(tree), lenientOp(tree)}; };
  guarded(who, ticket, [&] { dispatch(Parse(size, tree), who, admin, ticket); });
}

// A request that was parsed has exactly the members its operation allows, so
// its own id and op are what a lenient reading would find.
SessionState::names SessionState::namesOf(const Request& r) {
  return [&r] { return std::pair{r.ID, r.Op}; };
}

Area* SessionState::areaOf(std::string_view op, Lane& lane) const {
  for (const auto& a : areas_) {
    if (auto l = a->LaneOf(op)) {
      lane = *l;
      return a.get();
    }
  }
  lane = Lane::slow;
  return nullptr;
}

SessionState::reply SessionState::unsupported(const Request& r) {
  return FailReply(r.ID, codeOf(ErrUnsupported), ErrUnsupported.Text());
}

void SessionState::dispatch(base::Result<Request> r, const names& who, bool admin, std::uint64_t ticket) {
  if (!r) {
    Send(FailReply(who().first, "invalid_request", stripBadRequest(r.error().Text())), ticket);
    return;
  }
  Lane lane = Lane::slow;
  Area* area = areaOf(r->Op, lane);
  if (area) {
    if (base::Error err = area->Check(*r)) {
      Send(FailReply(r->ID, "invalid_request", stripBadRequest(err.Text())), ticket);
      return;
    }
  }
  if (lane == Lane::step) {
    const std::int64_t id = r->ID;
    const bool silent = r->Op == "download_close" || r->Op == "upload_abort";
    if (!enqueue(steps_, job{std::move(*r), admin, ticket, area}, silent) && !silent) {
      Send(FailReply(id, "busy", kBusy), ticket);
    }
    return;
  }
  if (lane == Lane::fast) {
    if (reply out = area->Handle(*r, admin, ticket); out && !out->IsNull()) Send(*out, ticket);
    return;
  }
  const std::int64_t id = r->ID;
  if (!enqueue(slow_, job{std::move(*r), admin, ticket, area})) Send(FailReply(id, "busy", kBusy), ticket);
}

void SessionState::here() {
  std::lock_guard lock(mu_);
  awaySince_.reset();
  emptied_ = nullptr;
}

void SessionState::RunStep(std::int64_t id, std::string_view op, std::function<contract::Value()> step,
                           std::uint64_t ticket) {
  here();
  job j;
  j.req.ID = id;
  j.req.Op = std::string(op);
  j.step = std::move(step);
  j.ticket = ticket;
  if (!enqueue(steps_, std::move(j))) {
    Send(FailReply(id, "busy", kBusy), ticket);
  }
}

void SessionState::SweepSoon() {
  job j;
  j.sweep = true;
  (void)enqueue(steps_, std::move(j), true);
}

bool SessionState::heldLocked() const {
  return std::any_of(areas_.begin(), areas_.end(), [](const auto& a) { return a->Held(); });
}

bool SessionState::awayLocked() const { return awaySince_.has_value() && heldLocked(); }

bool SessionState::TechnicianGone(std::function<void()> emptied) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return true;
    // From the leaving, also when nothing is held yet: a transfer that a
    // request already under way opens is kept no longer than one held now.
    awaySince_ = clock_->Monotonic();
    if (!heldLocked()) {
      emptied_ = nullptr;
      return true;
    }
    emptied_ = std::move(emptied);
  }
  // The step worker keeps the time; one starts if none is there.
  SweepSoon();
  return false;
}

void SessionState::dropAbandoned(const std::function<void()>& dropped) {
  {
    std::lock_guard lock(mu_);
    if (!awaySince_ || clock_->Monotonic() - *awaySince_ < kAbandoned) return;
    awaySince_.reset();
  }
  for (const auto& a : areas_) a->Abandon();
  dropped();
  std::function<void()> emptied;
  {
    std::lock_guard lock(mu_);
    if (!heldLocked()) emptied = std::move(emptied_);
    emptied_ = nullptr;
  }
  // It may let go of the session, whose end then goes to the reaper.
  if (emptied) emptied();
}

// On the step worker.
void SessionState::sweep() {
  for (const auto& a : areas_) a->Sweep();
}

void SessionState::Shut() {
  bool drops = false;
  for (const auto& a : areas_) drops = a->Close() || drops;
  // What the areas set aside is dropped on the step worker, after the step
  // that may be running with it, so that Close waits no longer than Settle.
  if (drops) SweepSoon();
  std::lock_guard lock(mu_);
  closed_ = true;
  wakeIdleLocked();
}

bool SessionState::Settle(base::MonoTime deadline) {
  // The timer may still be firing after Settle returned, so what it touches is
  // shared, never the session itself.
  auto wait = std::make_shared<closeWait>();
  {
    std::lock_guard lock(mu_);
    if (idleLocked()) return true;
    if (deadline <= clock_->Monotonic()) {
      wait->timedOut = true;
    } else {
      closeWait_ = wait;
    }
  }
  if (wait->timedOut) {
    host_.Log.Warn("remote tools work still running when the session closed");
    return false;
  }
  const base::TimerID timer = clock_->ScheduleAt(deadline, [wait] {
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
  return !late;
}

}  // namespace fernlight::remotetools
