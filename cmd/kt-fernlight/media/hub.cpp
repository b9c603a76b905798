// Locks. The hub's own (peersMu_, statusMu_, q_.mu) and the sound switch's are
// leaves: each is held to copy or set what it guards, never while a viewer's
// connection, the Streamer, the sound pipeline or the driver is called. So
// between the parts the order is one of calls, each made with no lock of the
// caller's held: hub → peer (sending, closing), peer → hub (a connection's data,
// link reports and closing, which may come from under the connection's own lock)
// and pipeline → hub → peer (each sound packet). A connection the table lets
// go of is let go of outside peersMu_ too, since its last reference shuts it
// down. The Streamer's locks are its own (streamer.cpp).
#include "cmd/kt-fernlight/media/hub.h"

#include <utility>

#include "internal/base/clock.h"
#include "internal/base/reaper.h"
#include "internal/contract/json.h"

namespace fernlight::app {
namespace {

const base::Error errMediaClosed = base::NewError("the screen media is closed");
const base::Error errNoViewer = base::NewError("no such viewer is connected");

// What the hubs' ends are promised as, and the threads that end those let go of
// on their own tasks are handed over as.
constexpr std::string_view kMediaKind = "screen media";

}  // namespace

void hubRelease::operator()(screenMedia* m) const {
  if (m->onOwnTask()) {
    // Nothing may wait for that task on it: the hub ends on a thread of its
    // own, which the reaper joins.
    base::ProcessReaper().Adopt(base::Thread(
                                    "media end", [m] { delete m; }, m->opt_.log),
                                std::string(kMediaKind));
    return;
  }
  delete m;
}

void joinEndedMedia() { base::ProcessReaper().Join(kMediaKind); }

std::string formatTime(base::SysTime t) { return base::FormatRFC3339Nano(t); }

std::optional<base::SysTime> parseTime(std::string_view text) {
  // A lease to the year 9999 is a lease without end, not one that has ended.
  return base::ParseRFC3339(text, base::OutOfRange::Clamp);
}

screenMedia::screenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send, mediaOptions opt)
    : plat_(std::move(plat)),
      send_(std::move(send)),
      opt_(std::move(opt)),
      clock_(opt_.clock ? opt_.clock : base::RealClock()),
      newViewer_(opt_.newViewer) {}

screenMedia::~screenMedia() {
  // The sound tasks send to the viewers and report through the driver's gate,
  // both of which go below.
  if (snd_) snd_->Close();
  cancel_();
  cancelCapture_();
  capture_.Join();
  leaseWatch_.Join();
}

base::Result<std::shared_ptr<screenMedia>> newScreenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send,
                                                          mediaOptions opt) {
  auto m =
      std::shared_ptr<screenMedia>(new screenMedia(std::move(plat), std::move(send), std::move(opt)), hubRelease{});
  m->live_ = base::ProcessReaper().Live(std::string(kMediaKind));
  if (base::Error err = m->start()) return base::Fail(err);
  return m;
}

base::Error screenMedia::start() {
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
  if (ctl_)
    leaseWatch_ = base::Thread(
        "input lease", [this] { watchLease(); }, opt_.log);
  auto captureClock = plat_->CaptureClock();
  std::tie(captureCtx_, cancelCapture_) =
      base::WithCancel(base::Context::Background(captureClock ? captureClock : clock_));
  q_.stream = newMediaStreamer();
  soundConfig sc;
  sc.ctx = ctx_;
  sc.log = opt_.log;
  sc.viewers = this;
  sc.audioOn = opt_.audio;
  sc.loopback = opt_.loopback;
  if (opt_.reportFeature) {
    std::weak_ptr<screenMedia> weak = weak_from_this();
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
  if (!opt_.noCapture) {
    capture_ = base::Thread(
        "capture",
        [this, clock = captureClock ? captureClock : clock_] {
          const base::MonoTime start = clock->Monotonic();
          plat_->LockCaptureThread();
          capturer_.StepTime("thread", clock->Monotonic() - start);
          (void)capturer_.Run(captureCtx_);
        },
        opt_.log);
  }
  return {};
}

screen::StepTimes captureStepLog(base::Logger log) {
  return [log = std::move(log)](std::string_view step, base::Duration took) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    log.Log(took >= std::chrono::seconds(1) ? base::Level::Info : base::Level::Debug,
            took >= std::chrono::seconds(1) ? "capture step slow" : "capture step", {{"step", step}, {"ms", ms}});
  };
}

bool screenMedia::onOwnTask() { return capture_.IsCurrent() || leaseWatch_.IsCurrent() || (snd_ && snd_->OnOwnTask()); }

void screenMedia::startData() {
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
  std::weak_ptr<screenMedia> weak = weak_from_this();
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
  if (done_.exchange(true)) return;
  cancel_();
  cancelCapture_();
  gate_->Confirm("", {});
  if (ctl_) ctl_->ReleaseAll();
  leaseWatch_.Join();
  snd_->soundOff("session_ended", "");
  // No sound task may report or send once Close has returned.
  snd_->Close();
  data_->Close();
  std::map<std::string, std::shared_ptr<viewerLink>, std::less<>> links;
  {
    std::lock_guard lock(peersMu_);
    links.swap(peers_);
  }
  for (auto& [id, link] : links) link->Close();
  // The capture task may be making an encoder; none may be made once the
  // Streamer is closed.
  capture_.Join();
  q_.stream.Close();
  driver_.Close();
}

void screenMedia::Control(std::string_view holder, std::string_view until) {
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

std::string screenMedia::controlText() {
  auto [holder, until] = gate_->Holder();
  contract::Writer w;
  w.BeginObject().Key("t").String("control").Key("holder").String(holder).Key("until").String(formatTime(until));
  return w.EndObject().Take();
}

void screenMedia::PersonTyping(bool on) { data_->PersonTyping(on); }

void screenMedia::Signal(std::string_view from, std::string_view payload) {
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

void screenMedia::newPeer(const std::string& from, const rtc::Envelope& offer) {
  dropPeer(from, false);
  viewerConfig cfg;
  cfg.Participant = from;
  cfg.ICE = offer.ICE;
  cfg.Clock = clock_;
  const std::string viewerCodec = codec();
  cfg.Codec = viewerCodec;
  cfg.Audio = soundAvailable() && !from.starts_with("ai_worker:");
  std::weak_ptr<screenMedia> weak = weak_from_this();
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
    std::shared_ptr<viewerLink> gone;
    {
      std::lock_guard lock(self->peersMu_);
      auto it = self->peers_.find(from);
      if (it != self->peers_.end() && !made->owner_before(it->second) && !it->second.owner_before(*made)) {
        gone = std::move(it->second);
        self->peers_.erase(it);
      }
    }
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
  {
    std::lock_guard lock(peersMu_);
    peers_[from] = *link;
  }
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

void screenMedia::dropPeer(const std::string& participant, bool bye) {
  std::shared_ptr<viewerLink> link;
  {
    std::lock_guard lock(peersMu_);
    if (auto it = peers_.find(participant); it != peers_.end()) {
      link = std::move(it->second);
      peers_.erase(it);
    }
  }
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

std::shared_ptr<viewerLink> screenMedia::peer(std::string_view participant) {
  std::lock_guard lock(peersMu_);
  auto it = peers_.find(participant);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<viewerLink>> screenMedia::links() {
  std::lock_guard lock(peersMu_);
  std::vector<std::shared_ptr<viewerLink>> out;
  out.reserve(peers_.size());
  for (auto& [id, link] : peers_) out.push_back(link);
  return out;
}

std::vector<featureViewer> screenMedia::viewers() {
  std::lock_guard lock(peersMu_);
  std::vector<featureViewer> out;
  out.reserve(peers_.size());
  for (auto& [id, link] : peers_) out.push_back({id, link});
  return out;
}

void screenMedia::eachPeer(const std::function<void(viewerLink&)>& f) {
  for (auto& link : links()) f(*link);
}

// Through each viewer's send path: a viewer that is behind holds no other.
void screenMedia::sendAll(std::string_view text) {
  eachPeer([&](viewerLink& l) { (void)l.QueueText(std::string(text)); });
}

base::Error screenMedia::sendTo(std::string_view participant, std::string_view text) {
  auto link = peer(participant);
  if (!link) return errNoViewer;
  return link->SendText(text);
}

std::string screenMedia::codec() {
  if (std::string c = q_.stream.Codec(); !c.empty()) return c;
  // Through the Streamer's own encoder maker, so that the probe finds what the
  // stream will get (a machine with only a hardware H.264 encoder included).
  auto probe = newStreamEncoder(screen::EncoderRequest{.Width = 64, .Height = 64, .FPS = 30, .Bitrate = 4'000'000});
  if (!probe) return "jpeg";
  std::string c = (*probe)->Codec();
  (*probe)->Close();
  return c;
}

screen::Streamer screenMedia::newMediaStreamer() {
  screen::StreamConfig c;
  std::weak_ptr<screenMedia> weak = weak_from_this();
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

base::Result<std::unique_ptr<screen::Encoder>> screenMedia::newStreamEncoder(const screen::EncoderRequest& r) {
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

bool screenMedia::onSecureDesktop() {
  std::lock_guard lock(statusMu_);
  return statusSeen_ && lastStatus_.State == screen::kStatePausedSecureDesktop;
}

}  // namespace fernlight::app
