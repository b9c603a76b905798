// Locks. The hub's own (the viewer table's, statusMu_, q_.mu) and the sound
// switch's are leaves: each is held to copy or set what it guards, never while
// a viewer's connection, the Streamer, the sound pipeline or the driver is
// called. So between the parts the order is one of calls, each made with no
// lock of the caller's held: hub → peer (sending, closing), peer → hub (a
// connection's data, link reports and closing, which may come from under the
// connection's own lock) and pipeline → hub → peer (each sound packet). A
// connection the table lets go of is let go of outside the table's lock too,
// since its last reference shuts it down. The Streamer's locks are its own
// (streamer.cpp).
#include "cmd/kt-fernlight/media/hub.h"

#include <utility>

#include "cmd/kt-fernlight/media/hub_state.h"
#include "internal/base/clock.h"
#include "internal/base/reaper.h"
#include "internal/contract/json.h"

namespace fernlight::app {
namespace {

const base::Error errMediaClosed = base::NewError("the screen media is closed");
const base::Error errNoViewer = base::NewError("no such viewer is connected");

// What the hubs' ends are promised as, and the tasks that a hub's end came on
// are handed over as.
constexpr std::string_view kMediaKind = "screen media";

}  // namespace

void joinEndedMedia() { base::ProcessReaper().Join(kMediaKind); }

std::string formatTime(base::SysTime t) { return base::FormatRFC3339Nano(t); }

std::optional<base::SysTime> parseTime(std::string_view text) {
  // A lease to the year 9999 is a lease without end, not one that has ended.
  return base::ParseRFC3339(text, base::OutOfRange::Clamp);
}

screenMedia::state::state(std::shared_ptr<mediaPlatform> plat, SignalSender send, mediaOptions opt)
    : plat_(std::move(plat)),
      send_(std::move(send)),
      opt_(std::move(opt)),
      clock_(opt_.clock ? opt_.clock : base::RealClock()),
      newViewer_(opt_.newViewer) {}

screenMedia::screenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send, mediaOptions opt)
    : st_(std::make_shared<state>(std::move(plat), std::move(send), std::move(opt))) {}

screenMedia::~screenMedia() {
  // Whatever a task or a callback still does from here on reaches the driver
  // no more; the sound tasks, which report to it, end first.
  st_->ended_ = true;
  if (st_->snd_) st_->snd_->Close();
  st_->cancel_();
  st_->cancelCapture_();
  base::ProcessReaper().End(std::move(capture_), std::string(kMediaKind));
  base::ProcessReaper().End(std::move(leaseWatch_), std::string(kMediaKind));
}

base::Result<std::shared_ptr<screenMedia>> newScreenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send,
                                                          mediaOptions opt) {
  auto m = std::make_shared<screenMedia>(std::move(plat), std::move(send), std::move(opt));
  m->live_ = base::ProcessReaper().Live(std::string(kMediaKind));
  if (base::Error err = m->start()) return base::Fail(err);
  return m;
}

base::Error screenMedia::start() {
  if (base::Error err = st_->start()) return err;
  const std::shared_ptr<state>& st = st_;
  if (st->ctl_)
    leaseWatch_ = base::Thread(
        "input lease", [st] { st->watchLease(); }, st->opt_.log);
  if (!st->opt_.noCapture) {
    capture_ = base::Thread(
        "capture",
        [st] {
          const base::MonoTime start = st->captureClock_->Monotonic();
          st->plat_->LockCaptureThread();
          st->capturer_.StepTime("thread", st->captureClock_->Monotonic() - start);
          (void)st->capturer_.Run(st->captureCtx_);
        },
        st->opt_.log);
  }
  return {};
}

base::Error screenMedia::state::start() {
  // Here rather than on a viewer's first connection, which would wait for it.
  // Should it fail, each connection reports it again when it comes up.
  if (base::Error err = rtc::StartStack()) opt_.log.Warn("SRTP could not be initialised", {{"error", err}});
  gate_ = std::make_shared<input::Gate>([clock = clock_] { return clock->Now().utc; });
  startData();
  if (!newViewer_) newViewer_ = peerViewers(opt_.log);
  auto source = plat_->NewSource();
  if (!source) return base::Wrap("screen source", source.error());
  source_ = std::move(*source);
  if (opt_.input) ctl_ = std::make_unique<input::Controller>(gate_, plat_->NewInjector());
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background(clock_));
  captureClock_ = plat_->CaptureClock();
  if (!captureClock_) captureClock_ = clock_;
  std::tie(captureCtx_, cancelCapture_) = base::WithCancel(base::Context::Background(captureClock_));
  q_.stream = newMediaStreamer();
  soundConfig sc;
  sc.ctx = ctx_;
  sc.log = opt_.log;
  sc.viewers = table_;
  sc.audioOn = opt_.audio;
  sc.loopback = opt_.loopback;
  sc.endKind = std::string(kMediaKind);
  if (opt_.reportFeature) {
    std::weak_ptr<state> weak = weak_from_this();
    sc.reportFeature = [weak](bool on, std::string_view by, std::string_view reason) {
      if (auto self = weak.lock()) self->toDriver([&] { self->opt_.reportFeature(on, by, reason); });
    };
  }
  snd_ = std::make_unique<fwSound>(std::move(sc));
  capturer_.Source = source_.get();
  capturer_.Sink = this;
  capturer_.TargetFPS = 60;
  capturer_.MinFPS = 2;
  capturer_.CPUTime = base::ProcessCPUTime;
  capturer_.StepTime = captureStepLog(opt_.log);
  return {};
}

screen::StepTimes captureStepLog(base::Logger log) {
  return [log = std::move(log)](std::string_view step, base::Duration took) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    log.Log(took >= std::chrono::seconds(1) ? base::Level::Info : base::Level::Debug,
            took >= std::chrono::seconds(1) ? "capture step slow" : "capture step", {{"step", step}, {"ms", ms}});
  };
}

void screenMedia::state::startData() {
  sessiondata::Config c;
  c.Modes.NoFileChanges = true;
  c.Modes.Clipboard = opt_.clipboard != nullptr;
  c.Modes.Files = opt_.files != nullptr;
  c.UserFiles = opt_.files;
  c.Places = opt_.places;
  c.Modes.NoUpload = opt_.noUpload;
  c.Modes.NoDownload = opt_.noDownload;
  c.Modes.MaxFileBytes = opt_.maxFileBytes;
  c.Modes.Chat = opt_.chat && opt_.showTyping != nullptr;
  c.Allows = [gate = gate_](std::string_view p) { return gate->Allows(std::string(p)); };
  std::weak_ptr<state> weak = weak_from_this();
  c.Secure = [weak] {
    auto self = weak.lock();
    return self && self->onSecureDesktop();
  };
  c.Clipboard = opt_.clipboard;
  // A reply on a remote-tools worker may hold the last reference here, and
  // the hub then ends on that worker: its joins wait for none of those
  // workers, and the worker's own session is joined by its reaper.
  c.Send = [weak](std::string_view to, std::string_view text) -> base::Error {
    auto self = weak.lock();
    if (!self) return errMediaClosed;
    return self->sendTo(to, text);
  };
  if (opt_.report) {
    c.Report = [weak](const Activity& a) {
      if (auto self = weak.lock()) self->toDriver([&] { self->opt_.report(a); });
    };
  }
  if (opt_.showTyping) {
    c.ShowTyping = [weak](std::string_view viewer, bool on) {
      if (auto self = weak.lock()) self->toDriver([&] { self->opt_.showTyping(viewer, on); });
    };
  }
  c.Clock = clock_;
  c.Log = opt_.log;
  data_ = sessiondata::Handler::New(std::move(c));
}

void screenMedia::Close() {
  state& s = *st_;
  if (s.done_.exchange(true)) return;
  s.cancel_();
  s.cancelCapture_();
  s.gate_->Confirm("", {});
  if (s.ctl_) s.ctl_->ReleaseAll();
  leaseWatch_.Join();
  s.snd_->soundOff("session_ended", "");
  // No sound task may report or send once Close has returned.
  s.snd_->Close();
  s.data_->Close();
  s.closeViewers();
  // The capture task may be making an encoder; none may be made once the
  // Streamer is closed.
  capture_.Join();
  s.q_.stream.Close();
  s.driver_.Close();
}

void screenMedia::Control(std::string_view holder, std::string_view until) { st_->Control(holder, until); }
void screenMedia::Signal(std::string_view from, std::string_view payload) { st_->Signal(from, payload); }
void screenMedia::PersonTyping(bool on) { st_->data_->PersonTyping(on); }
void screenMedia::Frame(const screen::Frame& frame) { st_->Frame(frame); }
void screenMedia::Status(const screen::Status& status) { st_->Status(status); }
screen::Pacing screenMedia::Pace() { return st_->Pace(); }
void screenMedia::Idle(base::Duration d) { st_->Idle(d); }
void screenMedia::NoteCPU(double share) { st_->NoteCPU(share); }
void screenMedia::onData(const std::string& from, std::span<const std::uint8_t> data, bool isText) {
  st_->onData(from, data, isText);
}
std::string screenMedia::statusText() { return st_->statusText(); }
std::string screenMedia::codec() { return st_->codec(); }
bool screenMedia::onSecureDesktop() { return st_->onSecureDesktop(); }
std::shared_ptr<viewerLink> screenMedia::peer(std::string_view participant) { return st_->peer(participant); }
std::pair<int, bool> screenMedia::wantedMonitor() const { return st_->capturer_.wanted(); }
std::vector<featureViewer> screenMedia::viewers() { return st_->table_->viewers(); }

void screenMedia::state::closeViewers() {
  for (auto& [id, link] : table_->takeAll()) link->Close();
}

void screenMedia::state::Control(std::string_view holder, std::string_view until) {
  std::optional<base::SysTime> t;
  if (!holder.empty()) t = parseTime(until);
  if (t) {
    gate_->Confirm(std::string(holder), *t);
  } else {
    gate_->Confirm("", {});
  }
  leaseChanged();
  opt_.log.Info("input control confirmed by the gateway", {{"holder", holder}, {"until", until}});
  sendAll(controlText());
}

std::string screenMedia::state::controlText() {
  auto [holder, until] = gate_->Holder();
  contract::Writer w;
  w.BeginObject().Key("t").String("control").Key("holder").String(holder).Key("until").String(formatTime(until));
  return w.EndObject().Take();
}

void screenMedia::state::Signal(std::string_view from, std::string_view payload) {
  if (done_) return;
  auto env = rtc::Parse(payload);
  if (!env) {
    opt_.log.Warn("bad signalling envelope dropped", {{"from", from}, {"error", env.error()}});
    return;
  }
  const std::string who(from);
  if (env->Kind == "offer") {
    newPeer(who, *env);
  } else if (env->Kind == "candidate") {
    if (auto link = peer(who)) (void)link->AddCandidate(*env->Candidate);
  } else if (env->Kind == "bye") {
    dropPeer(who, false);
  }
}

void screenMedia::state::newPeer(const std::string& from, const rtc::Envelope& offer) {
  dropPeer(from, false);
  viewerConfig cfg;
  cfg.Participant = from;
  cfg.ICE = offer.ICE;
  cfg.Clock = clock_;
  const std::string viewerCodec = codec();
  cfg.Codec = viewerCodec;
  cfg.Audio = soundAvailable() && !from.starts_with("ai_worker:");
  std::weak_ptr<state> weak = weak_from_this();
  cfg.Send = [weak](const rtc::Envelope& e) -> base::Error {
    auto text = rtc::Marshal(e);
    if (!text) return text.error();
    if (auto self = weak.lock()) self->toDriver([&] { self->send_(*text); });
    return {};
  };
  cfg.OnData = [weak, from](std::span<const std::uint8_t> data, bool isText) {
    if (auto self = weak.lock()) self->onData(from, data, isText);
  };
  cfg.OnLink = [weak, from](const rtc::LinkReport& r) {
    if (auto self = weak.lock()) {
      self->q_.stream.Feedback(from, screen::Feedback{{}, r.Estimate, r.Loss, r.RTT, r.Relay});
    }
  };
  // The link is known only once made; a replaced connection closing late must
  // not remove its successor.
  auto made = std::make_shared<std::weak_ptr<viewerLink>>();
  cfg.OnClosed = [weak, from, made](std::string_view reason) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<viewerLink> gone = self->table_->take(from, made.get());
    const bool removed = gone != nullptr;
    // The table's may be the last reference, whose end shuts the connection
    // down and waits for its threads: never under the table's lock.
    gone.reset();
    if (removed) {
      self->viewerLeft(from);
      self->snd_->viewerGoneSound(from);
      // A failed connection is gone for good: its rate state goes with it, and
      // dropping the table's reference closes its sockets and relays.
      if (reason == "failed") self->q_.stream.Forget(from);
    }
    self->opt_.log.Info("viewer connection closed", {{"viewer", from}, {"reason", reason}});
  };
  auto link = newViewer_(std::move(cfg));
  if (!link) {
    opt_.log.Error("cannot build a viewer connection", {{"error", link.error()}});
    return;
  }
  *made = *link;
  noteMessageLimit(from, offer.SDP);
  // Replaced meanwhile: the one before goes here, outside the table's lock.
  (void)table_->put(from, *link);
  if (base::Error err = (*link)->HandleOffer(offer.SDP)) {
    opt_.log.Warn("offer refused", {{"viewer", from}, {"error", err}});
    dropPeer(from, true);
    return;
  }
  (*link)->RequestKeyframe();
  opt_.log.Info(
      "viewer connecting",
      {{"viewer", from}, {"codec", viewerCodec}, {"iceServers", static_cast<std::int64_t>(offer.ICE.size())}});
}

void screenMedia::state::dropPeer(const std::string& participant, bool bye) {
  std::shared_ptr<viewerLink> link = table_->take(participant);
  q_.stream.Forget(participant);
  if (!link) return;
  viewerLeft(participant);
  snd_->viewerGoneSound(participant);
  if (bye) {
    link->Close();
  } else {
    link->CloseQuietly();
  }
}

std::shared_ptr<viewerLink> viewerTable::find(std::string_view participant) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(participant);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<viewerLink>> viewerTable::links() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<viewerLink>> out;
  out.reserve(peers_.size());
  for (auto& [id, link] : peers_) out.push_back(link);
  return out;
}

std::vector<featureViewer> viewerTable::viewers() {
  std::lock_guard lock(mu_);
  std::vector<featureViewer> out;
  out.reserve(peers_.size());
  for (auto& [id, link] : peers_) out.push_back({id, link});
  return out;
}

std::shared_ptr<viewerLink> viewerTable::put(const std::string& participant, std::shared_ptr<viewerLink> link) {
  std::lock_guard lock(mu_);
  std::swap(peers_[participant], link);
  return link;
}

std::shared_ptr<viewerLink> viewerTable::take(std::string_view participant, const std::weak_ptr<viewerLink>* made) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(participant);
  if (it == peers_.end()) return nullptr;
  if (made && (made->owner_before(it->second) || it->second.owner_before(*made))) return nullptr;
  std::shared_ptr<viewerLink> link = std::move(it->second);
  peers_.erase(it);
  return link;
}

std::map<std::string, std::shared_ptr<viewerLink>, std::less<>> viewerTable::takeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(peers_, {});
}

void screenMedia::state::eachPeer(const std::function<void(viewerLink&)>& f) {
  for (auto& link : links()) f(*link);
}

// Through each viewer's send path: a viewer that is behind holds no other.
void screenMedia::state::sendAll(std::string_view text) {
  eachPeer([&](viewerLink& l) { (void)l.QueueText(std::string(text)); });
}

base::Error screenMedia::state::sendTo(std::string_view participant, std::string_view text) {
  auto link = peer(participant);
  if (!link) return errNoViewer;
  return link->SendText(text);
}

std::string screenMedia::state::codec() {
  if (std::string c = q_.stream.Codec(); !c.empty()) return c;
  // Through the Streamer's own encoder maker, so that the probe finds what the
  // stream will get (a machine with only a hardware H.264 encoder included).
  auto probe = newStreamEncoder(screen::EncoderRequest{.Width = 64, .Height = 64, .FPS = 30, .Bitrate = 4'000'000});
  if (!probe) return "jpeg";
  std::string c = (*probe)->Codec();
  (*probe)->Close();
  return c;
}

screen::Streamer screenMedia::state::newMediaStreamer() {
  screen::StreamConfig c;
  std::weak_ptr<state> weak = weak_from_this();
  c.NewEncoder = [weak](const screen::EncoderRequest& r) -> base::Result<std::unique_ptr<screen::Encoder>> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::NewError("the screen media is closed"));
    return self->newStreamEncoder(r);
  };
  c.Now = [clock = clock_] { return clock->Monotonic(); };
  c.MaxFPS = 30;
  c.HardwareMaxFPS = 60;
  c.CPUBudgetSoftware = 0.5;
  c.CPUBudgetHardware = 0.3;
  return screen::NewStreamer(std::move(c));
}

base::Result<std::unique_ptr<screen::Encoder>> screenMedia::state::newStreamEncoder(const screen::EncoderRequest& r) {
  if (plat_->OffersVideoEncoder()) return plat_->NewVideoEncoder(r);
  return plat_->NewEncoder(r.Width, r.Height, r.FPS);
}

viewerMaker peerViewers(base::Logger log) {
  return [log](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
    c.Log = log;
    auto p = rtc::Peer::NewPeer(std::move(c));
    if (!p) return base::Fail(p.error());
    return std::shared_ptr<viewerLink>(std::move(*p));
  };
}

bool screenMedia::state::onSecureDesktop() {
  std::lock_guard lock(statusMu_);
  return statusSeen_ && lastStatus_.State == screen::kStatePausedSecureDesktop;
}

}  // namespace fernlight::app
