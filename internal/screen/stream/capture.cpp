#include "internal/screen/stream/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/screen/stream/cpu_governor.h"
#include "internal/screen/stream/pointer_tracker.h"

namespace fernlight::screen {

using namespace std::chrono_literals;

const base::Error errSwitch = base::NewError("monitor switched");
const base::Error errLayoutChanged = base::NewError("the monitor layout changed");

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }
// Whole microseconds, then milliseconds as a float.
double ms(base::Duration d) { return static_cast<double>(d.count() / 1000) / 1000; }

}  // namespace

bool sleepCtx(const base::Context& ctx, base::Duration d) {
  if (ctx.Err()) return false;
  base::Timer t(ctx.GetClock(), d);
  return base::Select({base::TimerCase(t), base::DoneCase(ctx)}) == 0;
}

std::pair<int, bool> Capturer::wanted() const {
  std::lock_guard lock(mu_);
  return {want_, wantSet_};
}

void Capturer::storeDefault(int choice) {
  std::lock_guard lock(mu_);
  want_ = choice;
}

std::shared_ptr<base::Chan<Capturer::token>> Capturer::switchedQueue() const {
  std::lock_guard lock(mu_);
  return switched_;
}

void Capturer::SelectMonitor(int index) {
  std::shared_ptr<base::Chan<token>> q;
  {
    std::lock_guard lock(mu_);
    want_ = index;
    wantSet_ = true;
    q = switched_;
  }
  if (q) q->TrySend(token{});
}

void Capturer::Reopen() {
  std::shared_ptr<base::Chan<token>> q;
  {
    std::lock_guard lock(mu_);
    reopen_ = true;
    q = switched_;
  }
  if (q) q->TrySend(token{});
}

bool Capturer::takeReopen() {
  std::lock_guard lock(mu_);
  return std::exchange(reopen_, false);
}

bool Capturer::arrangesInPoints() const {
  auto* a = dynamic_cast<PointsArranger*>(Source);
  return a && a->ArrangesInPoints();
}

// One Run of a Capturer: the settings with their defaults, the status
// reporter's memory and the frame loop.
class captureRun {
 public:
  captureRun(Capturer& c, const base::Context& ctx) : c_(c), ctx_(ctx), clock_(ctx.GetClock()) {
    target_ = c.TargetFPS > 0 ? c.TargetFPS : 15;
    minFPS_ = std::min(c.MinFPS > 0 ? c.MinFPS : 2, target_);
    backoff_ = c.Backoff > base::Duration::zero() ? c.Backoff : base::Duration(500ms);
    statsEvery_ = c.StatsEvery > base::Duration::zero() ? c.StatsEvery : base::Duration(10s);
    layoutEvery_ = c.LayoutEvery == base::Duration::zero() ? base::Duration(1s) : c.LayoutEvery;
    pointerEvery_ = c.PointerEvery > base::Duration::zero() ? c.PointerEvery : base::Duration(100ms);
    idleWait_ = c.IdleWait > base::Duration::zero() ? c.IdleWait : base::Duration(100ms);
    interval0_ = base::Duration(kSecond / target_);
    maxInterval_ = base::Duration(kSecond / minFPS_);
  }

  base::Error run();

 private:
  struct pass {
    std::vector<Monitor> list;
    int active = 0;
    std::optional<View> view;
    std::string kind;
    Status templ(std::string_view state, std::string reason = {}) const {
      Status s;
      s.State = State(state);
      s.Reason = std::move(reason);
      s.Monitors = list;
      s.Active = active;
      s.View = view;
      return s;
    }
  };

  base::MonoTime now() const { return clock_->Monotonic(); }
  void report(Status s);
  bool secure(const base::Error& err) {
    return base::Is(err, ErrSecureDesktop) || c_.Source->Desktop() == DesktopSecure;
  }
  void reportFailure(const pass& p, const base::Error& err) {
    if (secure(err)) {
      report(p.templ(kStatePausedSecureDesktop, "secure desktop"));
    } else {
      report(p.templ(kStateReinitialising, err.Text()));
    }
  }
  int choose(const std::vector<Monitor>& list);
  base::Error stream(Duplicator& dup, const pass& p);
  base::Error layoutChanged(const std::vector<Monitor>& list, base::MonoTime& lastCheck);

  Capturer& c_;
  const base::Context& ctx_;
  std::shared_ptr<base::Clock> clock_;
  int target_ = 0, minFPS_ = 0;
  base::Duration backoff_, statsEvery_, layoutEvery_, pointerEvery_, idleWait_, interval0_, maxInterval_;
  std::shared_ptr<base::Chan<Capturer::token>> switched_;
  // The status reporter's memory, for the whole Run.
  std::string lastState_, lastReason_, lastDesktop_;
};

void captureRun::report(Status s) {
  if (auto* n = dynamic_cast<DesktopNamer*>(c_.Source)) s.Desktop = n->DesktopName();
  s.AllScreens = true;
  s.FollowPointer = dynamic_cast<PointerLocator*>(c_.Source) != nullptr;
  if (s.State == lastState_ && s.Reason == lastReason_ && s.Desktop == lastDesktop_ && s.State != kStateCapturing) {
    return;
  }
  lastState_ = s.State;
  lastReason_ = s.Reason;
  lastDesktop_ = s.Desktop;
  c_.Sink->Status(s);
}

int captureRun::choose(const std::vector<Monitor>& list) {
  const int n = static_cast<int>(list.size());
  int def = 0;
  for (int i = 0; i < n; ++i) {
    if (list[i].Primary) def = i;
  }
  auto [want, set] = c_.wanted();
  if (!set) return def;
  if (want == -1 || (want >= 0 && want < n)) return want;
  c_.storeDefault(def);
  return def;
}

base::Error captureRun::run() {
  {
    std::lock_guard lock(c_.mu_);
    c_.switched_ = std::make_shared<base::Chan<Capturer::token>>(1);
    switched_ = c_.switched_;
  }
  struct stopped {
    Sink* sink;
    ~stopped() {
      Status s;
      s.State = State(kStateStopped);
      sink->Status(s);
    }
  } onExit{c_.Sink};

  while (true) {
    if (base::Error err = ctx_.Err()) return err;

    // Under Wine on a busy machine one of these took minutes: each is timed.
    base::MonoTime stepStart = now();
    auto step = [&](std::string_view name) {
      const base::MonoTime at = now();
      if (c_.StepTime) c_.StepTime(name, at - stepStart);
      stepStart = at;
    };
    auto monitors = c_.Source->Monitors();
    step("monitors");
    if (!monitors || monitors->empty()) {
      Status s;
      s.State = State(kStateNoMonitor);
      s.Reason = monitors ? ErrNoMonitor.Text() : monitors.error().Text();
      report(std::move(s));
      if (!sleepCtx(ctx_, backoff_)) return ctx_.Err();
      continue;
    }

    pass p;
    p.list = std::move(*monitors);
    p.active = choose(p.list);
    if (p.active == -1) {
      p.view = Arrange(p.list, c_.AllMaxWidth, c_.AllMaxHeight, c_.arrangesInPoints());
    } else {
      const Monitor& m = p.list[p.active];
      View v;
      v.All = false;
      v.Width = m.Width;
      v.Height = m.Height;
      v.Scale = 1;
      v.Limited = false;
      v.Places = {Place{.Monitor = m.Index, .X = 0, .Y = 0, .W = m.Width, .H = m.Height}};
      p.view = std::move(v);
    }

    const bool secure = c_.Source->Desktop() == DesktopSecure;
    step("desktop");
    if (secure) {
      report(p.templ(kStatePausedSecureDesktop, "secure desktop"));
      if (!sleepCtx(ctx_, backoff_)) return ctx_.Err();
      continue;
    }

    base::Result<std::unique_ptr<Duplicator>> opened =
        p.active == -1 ? openComposite(*c_.Source, p.list, *p.view) : c_.Source->Open(p.active);
    step("open");
    if (!opened) {
      reportFailure(p, opened.error());
      if (!sleepCtx(ctx_, backoff_)) return ctx_.Err();
      continue;
    }
    std::unique_ptr<Duplicator> dup = std::move(*opened);
    // Its first picture is whole: a reopen asked for until now is answered.
    (void)c_.takeReopen();
    if (auto* k = dynamic_cast<Kinder*>(dup.get())) p.kind = k->Kind();
    Status capturing = p.templ(kStateCapturing);
    capturing.FPS = target_;
    capturing.Source = p.kind;
    report(std::move(capturing));

    base::Error err = stream(*dup, p);
    dup->Close();
    dup.reset();

    if (base::Error done = ctx_.Err()) return done;
    if (base::Is(err, errSwitch)) continue;
    if (base::Is(err, errLayoutChanged)) {
      report(p.templ(kStateReinitialising, errLayoutChanged.Text()));
      continue;
    }
    reportFailure(p, err);
    if (!sleepCtx(ctx_, backoff_)) return ctx_.Err();
  }
}

base::Error captureRun::layoutChanged(const std::vector<Monitor>& list, base::MonoTime& lastCheck) {
  if (layoutEvery_ < base::Duration::zero()) return {};
  const base::MonoTime at = now();
  if (at - lastCheck < layoutEvery_) return {};
  lastCheck = at;
  auto monitors = c_.Source->Monitors();
  if (!monitors || monitors->empty()) return {};
  if (*monitors != list) return errLayoutChanged;
  return {};
}

base::Error captureRun::stream(Duplicator& dup, const pass& p) {
  const int target = static_cast<int>(kSecond / interval0_.count());
  const int min = std::max<int>(1, static_cast<int>(kSecond / maxInterval_.count()));

  auto* pacer = dynamic_cast<Pacer*>(c_.Sink);
  auto* idler = dynamic_cast<Idler*>(c_.Sink);
  auto* noter = dynamic_cast<CPUNoter*>(c_.Sink);
  const bool isDXGI = p.kind == "dxgi";

  int pace = target;
  double budget = 0;
  auto repace = [&] {
    const Pacing n = pacer->Pace();
    pace = n.FPS > 0 && n.FPS <= target ? n.FPS : target;
    budget = n.CPUBudget;
  };
  if (pacer) repace();

  CPUGovernor gov(c_.CPUTime, now());
  PointerTracker tracker(dynamic_cast<PointerLocator*>(c_.Source), p.list, pointerEvery_);

  Pointer lastPointer;
  base::MonoTime lastLayoutCheck = now();
  CaptureStats stats;
  base::Duration grabSum{}, sinkSum{};
  base::MonoTime statsStart = now();
  base::MonoTime lastPicture = now();
  int idle = 0;
  // The sink may keep the previous duplicator's picture and update only what
  // changed: a new duplicator's first picture is whole, even when its monitor has
  // the size of the one before.
  bool first = true;
  base::MonoTime due = now();
  base::MonoTime rateStart = now();
  std::int64_t count = 0;
  base::Duration interval = interval0_;
  double lastFPS = target_;
  const std::shared_ptr<base::Chan<Capturer::token>> switched = c_.switchedQueue();

  auto governorTick = [&] {
    if (gov.Tick(now(), min, target, budget)) {
      if (noter) noter->NoteCPU(gov.Usage());
      if (pacer) repace();
    }
  };
  auto statsWindow = [&] {
    if (!c_.Stats) return;
    const base::MonoTime at = now();
    if (at - statsStart < statsEvery_) return;
    stats.Source = p.kind;
    stats.Seconds = seconds(at - statsStart);
    stats.FPS = static_cast<double>(stats.Frames) / stats.Seconds;
    if (stats.Frames > 0) {
      stats.GrabAvgMs = ms(grabSum) / static_cast<double>(stats.Frames);
      stats.SinkAvgMs = ms(sinkSum) / static_cast<double>(stats.Frames);
    }
    stats.CPU = gov.Usage();
    stats.CapFPS = gov.CapFPS();
    c_.Stats(stats);
    stats = CaptureStats{};
    grabSum = sinkSum = {};
    statsStart = now();
  };

  while (true) {
    auto [want, set] = c_.wanted();
    if (set && want != p.active) return errSwitch;
    if (c_.takeReopen()) return errSwitch;
    if (base::Error err = ctx_.Err()) return err;

    const base::Duration wait = due - now();
    if (wait > base::Duration::zero()) {
      std::optional<Capturer::token> tok;
      // A token already waiting came first.
      if (switched->TryRecv(tok) == base::RecvState::kValue) continue;
      base::Timer timer(clock_, wait);
      switch (base::Select({base::TimerCase(timer), base::RecvCase(*switched, tok), base::DoneCase(ctx_)})) {
        case 0: break;
        case 1: continue;
        default: return ctx_.Err();
      }
    }

    const base::MonoTime start = now();
    due = start + interval;
    base::Duration timeout = interval;
    if (isDXGI && idle >= 3) timeout = std::max(interval, idleWait_);

    auto next = dup.Next(timeout);
    const base::Duration grab = now() - start;

    if ((!next && base::Is(next.error(), ErrTimeout)) || (next && !next->has_value())) {
      // Nothing new: an idle pass.
      ++idle;
      ++stats.Unchanged;
      auto [ptr, ok] = tracker.Locate(now());
      if (ok && ptr != lastPointer) {
        lastPointer = ptr;
        screen::Frame moved;
        moved.Monitor = p.active;
        moved.Pointer = ptr;
        c_.Sink->Frame(moved);
      }
      if (idler) {
        const base::MonoTime t = now();
        idler->Idle(t - lastPicture);
        gov.AddBusy(now() - t);
      }
      governorTick();
      statsWindow();
      if (base::Error err = layoutChanged(p.list, lastLayoutCheck)) return err;
      continue;
    }
    if (!next) return next.error();

    screen::Frame& frame = **next;
    frame.Monitor = p.active;
    if (auto [ptr, ok] = tracker.Locate(now()); ok) {
      frame.Pointer = ptr;
    } else if (frame.Pointer.Known && p.active != -1) {
      frame.Pointer.Monitor = p.active;
    }
    if (frame.Pointer.Known) lastPointer = frame.Pointer;

    if (frame.PointerOnly()) {
      c_.Sink->Frame(frame);
      if (base::Error err = layoutChanged(p.list, lastLayoutCheck)) return err;
      continue;
    }

    if (first) {
      frame.Full = true;
      first = false;
    }
    c_.Sink->Frame(frame);
    const base::Duration total = now() - start;
    idle = 0;
    lastPicture = now();
    ++stats.Frames;
    gov.CountFrame();
    gov.AddBusy(total);
    grabSum += grab;
    sinkSum += total - grab;
    stats.GrabMaxMs = std::max(stats.GrabMaxMs, ms(grab));
    stats.SinkMaxMs = std::max(stats.SinkMaxMs, ms(total - grab));
    governorTick();
    statsWindow();
    if (base::Error err = layoutChanged(p.list, lastLayoutCheck)) return err;

    int fps = pace;
    if (gov.CapFPS() > 0 && gov.CapFPS() < fps) fps = gov.CapFPS();
    fps = std::max(fps, min);
    base::Duration nextInterval(kSecond / fps);
    if (total > nextInterval) nextInterval = total + total / 5;
    interval = std::min(nextInterval, maxInterval_);

    ++count;
    const base::MonoTime at = now();
    if (at - rateStart >= 1s) {
      const double m = static_cast<double>(count) / seconds(at - rateStart);
      rateStart = at;
      count = 0;
      if (std::abs(m - lastFPS) > 1) {
        lastFPS = m;
        Status s = p.templ(kStateCapturing);
        s.FPS = m;
        s.Source = p.kind;
        report(std::move(s));
      }
    }
  }
}

base::Error Capturer::Run(const base::Context& ctx) {
  captureRun r(*this, ctx);
  return r.run();
}

}  // namespace fernlight::screen
