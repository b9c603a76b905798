#include "cmd/kt-fernlight/media/features.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/audio/opus_encoder.h"
#include "internal/base/reaper.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::app {

namespace {

constexpr std::string_view kTechnicianPrefix = "operator:";
constexpr std::string_view kAIPrefix = "ai_worker:";
// A text a viewer's channel refuses is counted there, with the connection's figures.
constexpr std::string_view kChannelCounts = "counted by the viewer's data channel";
constexpr std::string_view kPrivacyText = R"({"t":"privacy","available":false,"on":false})";

// A viewer's switch.
struct featureMessage {
  std::string T;
  bool On = false;
  std::uint64_t Seq = 0;
};

// Reads a featureMessage as an ordinary JSON decoder would: unknown keys are
// ignored, and a value of the wrong type (seq not a whole number from 0 to
// 2^64-1, say) makes the text unreadable.
std::optional<featureMessage> readFeatureMessage(std::string_view raw) {
  featureMessage m;
  contract::Value seq;
  if (!contract::ReadRecord(raw, contract::Fields().Text("t", &m.T).Bool("on", &m.On).Any("seq", &seq))) {
    return std::nullopt;
  }
  if (seq.IsNull()) return m;
  const auto n = contract::IntegerOf<std::uint64_t>(seq);
  if (!n) return std::nullopt;
  m.Seq = *n;
  return m;
}

std::string quoted(std::string_view s) {
  std::string out;
  contract::AppendQuoted(out, s, false);
  return out;
}

}  // namespace

// Everything the pipeline tasks touch. Each task holds it until its body has
// returned, so the switch may go meanwhile, on that task too.
struct fwSound::state : std::enable_shared_from_this<state> {
  explicit state(soundConfig cfg) : cfg_(std::move(cfg)) {}

  void close();
  void onFeature(std::string_view participant, std::string_view raw);
  base::Error switchSound(std::string_view participant, bool on);
  void soundOff(std::string_view reason, std::string_view by);
  void viewerGoneSound(std::string_view participant);
  std::pair<std::string, std::string> featureTexts();
  void broadcastFeatures();
  void writeAudio(const audio::Packet& packet);
  // soundOff, but only while pipe is the running pipeline (none: whichever runs).
  void soundOffFor(const audio::Pipeline* pipe, std::string_view reason, std::string_view by);
  // The pipeline's task: runs it until ctx ends, and turns a failure into off.
  void runPipeline(const std::shared_ptr<audio::Pipeline>& pipe, const base::Context& ctx);
  // Joins the pipeline tasks that have ended.
  void reapTasks();

  const soundConfig cfg_;

  std::mutex mu_;  // guards the fields below; never held while calling out
  bool on_ = false;
  std::string by_;      // who switched it on; empty while off
  std::string reason_;  // why it went off last; empty while on
  std::shared_ptr<audio::Pipeline> pipe_;
  base::CancelFunc stop_;  // ends pipe_'s task
  // Set while a switch-on is under way (making its pipeline, starting its task,
  // telling of it); the switch-on sets it as it ends, whichever way.
  std::shared_ptr<base::Latch> switching_;
  bool closed_ = false;

  struct task {
    base::Thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasksMu_;  // guards tasks_
  std::vector<task> tasks_;
};

fwSound::fwSound(soundConfig cfg) : st_(std::make_shared<state>(std::move(cfg))) {}

fwSound::~fwSound() { Close(); }

void fwSound::Close() { st_->close(); }
void fwSound::onFeature(std::string_view participant, std::string_view raw) { st_->onFeature(participant, raw); }
base::Error fwSound::switchSound(std::string_view participant, bool on) { return st_->switchSound(participant, on); }
void fwSound::soundOff(std::string_view reason, std::string_view by) { st_->soundOff(reason, by); }
void fwSound::viewerGoneSound(std::string_view participant) { st_->viewerGoneSound(participant); }
std::pair<std::string, std::string> fwSound::featureTexts() { return st_->featureTexts(); }
void fwSound::broadcastFeatures() { st_->broadcastFeatures(); }
void fwSound::writeAudio(const audio::Packet& packet) { st_->writeAudio(packet); }

void fwSound::state::close() {
  // The running pipeline's task ends quietly once its context does; a task that
  // is failing meanwhile still turns sound off before it ends. A switch-on under
  // way first puts its task where this joins it and tells of it; one that is
  // still opening its device past the bound finds the switch closed when it
  // comes back, and closes what it made without a word.
  std::shared_ptr<base::Latch> switching;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    switching = switching_;
  }
  if (switching) {
    base::Timer bound(cfg_.ctx.GetClock(), kSoundCloseWait);
    (void)base::Select({base::LatchCase(*switching), base::TimerCase(bound)});
  }
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  stop();
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  // The calling task, whose report made its owner let go of the switch, ends
  // once it has returned here: the reaper joins it.
  for (task& t : tasks) base::ProcessReaper().End(std::move(t.thread), cfg_.endKind);
  std::shared_ptr<audio::Pipeline> pipe;
  {
    std::lock_guard lock(mu_);
    pipe = std::move(pipe_);
    stop_ = {};
    on_ = false;
    by_.clear();
  }
  if (pipe) base::Ignore(pipe->Close(), "the sound is off whatever the source says as it closes");
}

void fwSound::state::onFeature(std::string_view participant, std::string_view raw) {
  const auto m = readFeatureMessage(raw);
  if (!m) return;
  base::Error err;
  if (m->T == "audio") {
    err = switchSound(participant, m->On);
  } else if (m->T == "privacy") {
    err = errNoPrivacyHere;
  } else {
    return;
  }
  const auto link = cfg_.viewers ? cfg_.viewers->viewer(participant) : nullptr;
  if (!link) return;
  if (err) {
    base::Ignore(link->SendText(fmt::format(R"({{"t":"feature_refused","feature":{},"seq":{},"reason":{}}})",
                                            quoted(m->T), m->Seq, quoted(err.Text()))),
                 kChannelCounts);
  } else if (m->Seq != 0) {
    base::Ignore(link->SendText(fmt::format(R"({{"t":"input_ok","seq":{}}})", m->Seq)), kChannelCounts);
  }
}

base::Error fwSound::state::switchSound(std::string_view participant, bool on) {
  if (!participant.starts_with(kTechnicianPrefix)) return errSoundAI;
  if (!cfg_.audioOn || !cfg_.loopback) return errSoundOff;
  if (!on) {
    soundOff("technician", participant);
    return {};
  }
  std::shared_ptr<base::Latch> switching;
  {
    // Only one switch-on makes a pipeline; another one meanwhile is a success.
    std::lock_guard lock(mu_);
    if (closed_) return errSoundOff;
    if (on_ || switching_) return {};
    switching_ = std::make_shared<base::Latch>();
    switching = switching_;
  }
  // Whichever way this ends (an exception too), a Close waiting for it goes on.
  struct switched {
    state& snd;
    std::shared_ptr<base::Latch> latch;
    ~switched() {
      {
        std::lock_guard lock(snd.mu_);
        if (snd.switching_ == latch) snd.switching_.reset();
      }
      latch->Set();
    }
  } ending{*this, switching};
  auto src = cfg_.loopback();
  if (!src) return src.error();
  auto enc = audio::NewOpusEncoder();
  if (!enc) {
    base::Ignore((*src)->Close(), "the source was never started; the failure to report is the one above");
    return enc.error();
  }
  auto made = audio::NewPipeline(*src, std::shared_ptr<audio::Encoder>(std::move(*enc)),
                                 [weak = weak_from_this()](audio::Packet p) {
                                   if (auto self = weak.lock()) self->writeAudio(p);
                                 });
  if (!made) {
    if (*src) base::Ignore((*src)->Close(), "the source was never started; the failure to report is the one above");
    return made.error();
  }
  std::shared_ptr<audio::Pipeline> pipe = std::move(*made);
  auto [ctx, cancel] = base::WithCancel(cfg_.ctx);
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      on_ = true;
      by_ = participant;
      reason_.clear();
      pipe_ = pipe;
      stop_ = cancel;
    }
  }
  if (closed) {
    base::Ignore(pipe->Close(), "the pipeline never ran; the switch closed meanwhile");
    return errSoundOff;
  }
  reapTasks();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::Thread> thread;
  try {
    thread.emplace(
        "sound pipeline",
        [self = shared_from_this(), pipe, ctx, ended] {
          struct mark {
            std::atomic<bool>& ended;
            ~mark() { ended.store(true); }
          } done{*ended};
          self->runPipeline(pipe, ctx);
        },
        cfg_.log);
  } catch (...) {
    // No task runs the pipeline: sound is not on.
    {
      std::lock_guard lock(mu_);
      if (pipe_ == pipe) {
        on_ = false;
        by_.clear();
        pipe_.reset();
        stop_ = {};
      }
    }
    cancel();
    base::Ignore(pipe->Close(), "the pipeline never ran; its task could not start");
    throw;
  }
  {
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(task{std::move(*thread), ended});
  }
  {
    // Switched off or closed meanwhile: that is what was told last, and an
    // ending session is told nothing more.
    std::lock_guard lock(mu_);
    if (closed_ || pipe_ != pipe) return {};
  }
  cfg_.log.Info("the computer's sound switched on", {{"by", participant}});
  if (cfg_.reportFeature) cfg_.reportFeature(true, participant, "");
  broadcastFeatures();
  return {};
}

void fwSound::state::runPipeline(const std::shared_ptr<audio::Pipeline>& pipe, const base::Context& ctx) {
  const base::Error err = pipe->Run(ctx);
  if (!err) return;
  {
    // A pipeline that was switched off already ends as nobody's news: sound may
    // be on again with a new one by now.
    std::lock_guard lock(mu_);
    if (pipe_ != pipe) return;
  }
  cfg_.log.Warn("listening to the computer's sound stopped", {{"error", err}});
  soundOffFor(pipe.get(), "device_failed", "");
}

void fwSound::state::soundOff(std::string_view reason, std::string_view by) { soundOffFor(nullptr, reason, by); }

void fwSound::state::soundOffFor(const audio::Pipeline* only, std::string_view reason, std::string_view by) {
  std::shared_ptr<audio::Pipeline> pipe;
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    if (!on_) return;
    if (only != nullptr && pipe_.get() != only) return;
    pipe = std::move(pipe_);
    stop = std::exchange(stop_, {});
    on_ = false;
    by_.clear();
    reason_ = reason;
  }
  stop();
  if (pipe) base::Ignore(pipe->Close(), "the sound is off whatever the source says as it closes");
  cfg_.log.Info("the computer's sound switched off", {{"reason", reason}});
  if (reason != "session_ended" && cfg_.reportFeature) cfg_.reportFeature(false, by, reason);
  broadcastFeatures();
}

void fwSound::state::viewerGoneSound(std::string_view participant) {
  {
    std::lock_guard lock(mu_);
    if (!on_ || by_ != participant) return;
  }
  soundOff("viewer_left", "");
}

std::pair<std::string, std::string> fwSound::state::featureTexts() {
  contract::Value audio = contract::Value::Object();
  audio.Add("t", "audio");
  audio.Add("available", cfg_.audioOn && static_cast<bool>(cfg_.loopback));
  {
    std::lock_guard lock(mu_);
    audio.Add("on", on_);
    if (!by_.empty()) audio.Add("by", by_);
    if (!reason_.empty()) audio.Add("reason", reason_);
  }
  return {std::string(kPrivacyText), contract::Write(audio)};
}

void fwSound::state::broadcastFeatures() {
  if (!cfg_.viewers) return;
  const auto [privacy, audio] = featureTexts();
  for (const auto& v : cfg_.viewers->viewers()) {
    if (v.participant.starts_with(kAIPrefix) || !v.link) continue;
    base::Ignore(v.link->SendText(privacy), kChannelCounts);
    base::Ignore(v.link->SendText(audio), kChannelCounts);
  }
}

void fwSound::state::writeAudio(const audio::Packet& packet) {
  if (!cfg_.viewers) return;
  for (const auto& v : cfg_.viewers->viewers()) {
    if (v.participant.starts_with(kAIPrefix)) continue;
    auto* w = dynamic_cast<soundWriter*>(v.link.get());
    // A packet one viewer cannot take is that viewer's loss alone.
    if (w && w->HasAudio()) base::Ignore(w->WriteAudio(packet.Data, packet.Duration), "counted by its connection");
  }
}

void fwSound::state::reapTasks() {
  std::vector<task> ended;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (task& t : ended) t.thread.Join();
}

}  // namespace fernlight::app
