// What the hub says to viewers and takes from them on their data channels: the
// routing between the session-data handler and the hub's own control messages,
// the hello sequence, input, capture statuses, pictures and stream reports.
#include <algorithm>
#include <chrono>
#include <limits>

#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/media/hub_state.h"
#include "internal/contract/record.h"
#include "internal/input/event.h"
#include "internal/screen/preset.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxDataText = 65536;
constexpr std::size_t kMaxControlText = 4096;
constexpr base::Duration kPointerEvery = 50ms;
constexpr base::Duration kReportEvery = 1s;
constexpr base::Duration kSampleDuration = 33'333'333ns;
// A JPEG viewer's drain figures go to the rate control as they come.
static_assert(rtc::kCarriedNothing == screen::kNothingCarried);

std::optional<viewerMessage> readViewerMessage(std::string_view raw) {
  viewerMessage m;
  contract::Fields f;
  input::AddEventFields(f, &m.ev).Uint("seq", &m.seq).Int("monitor", &m.monitor).Text("preset", &m.preset);
  if (!contract::ReadRecord(raw, f)) return std::nullopt;
  return m;
}

std::string pointerText(const screen::Pointer& p) {
  contract::Writer w;
  w.BeginObject().Key("t").String("pointer").Key("monitor").Int(p.Monitor).Key("x").Int(p.X).Key("y").Int(p.Y);
  return w.Key("visible").Bool(p.Visible).EndObject().Take();
}

}  // namespace

bool dataMessage(std::string_view raw) {
  for (std::size_t at = raw.find("\"t\":\""); at != std::string_view::npos; at = raw.find("\"t\":\"", at + 1)) {
    const std::string_view value = raw.substr(at + 5);
    if (value.starts_with("clip_") || value.starts_with("file\"") || value.starts_with("typing\"") ||
        value.starts_with("chat_watch\"")) {
      return true;
    }
  }
  return false;
}

void screenMedia::state::onData(const std::string& from, std::span<const std::uint8_t> data, bool isText) {
  const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  // A file coming up shares the link with the pictures going down.
  if (data.size() >= rtc::kTransferMessage) {
    if (auto link = peer(from)) link->NoteReceived(data.size());
  }
  if (isText && raw.size() <= kMaxDataText && dataMessage(raw) && data_->Handle(from, raw)) return;
  if (!isText || raw.size() > kMaxControlText) return;
  auto m = readViewerMessage(raw);
  if (!m) return;
  const std::string& kind = m->ev.Kind;
  if (input::KnownKind(kind)) {
    applyInput(from, *m);
  } else if (kind == "audio" || kind == "privacy") {
    snd_->onFeature(from, raw);
  } else if (kind == "hello") {
    hello(from);
  } else if (kind == "quality") {
    setQuality(from, m->preset);
  } else if (kind == "keyframe") {
    if (auto link = peer(from)) link->RequestKeyframe();
  } else if (kind == "select_monitor") {
    // An index beyond 32 bits names no monitor either (and must not wrap round
    // to -1, all screens): the capture loop falls back to the primary.
    capturer_.SelectMonitor(static_cast<int>(
        std::clamp<std::int64_t>(m->monitor, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
  }
}

void screenMedia::state::applyInput(const std::string& from, const viewerMessage& m) {
  const base::Error err = input::ApplyInput(ctl_.get(), from, m.ev);
  auto link = peer(from);
  if (!link) return;
  contract::Writer w;
  if (err) {
    w.BeginObject().Key("t").String("input_refused").Key("seq").Uint(m.seq).Key("reason").String(err.Text());
  } else if (m.seq != 0) {
    w.BeginObject().Key("t").String("input_ok").Key("seq").Uint(m.seq);
  } else {
    return;
  }
  (void)link->SendText(w.EndObject().Take());
}

void screenMedia::state::hello(const std::string& from) {
  if (auto link = peer(from)) (void)link->SendText(statusText());
  sendAll(controlText());
  sendHelloExtras(from);
  if (auto link = peer(from)) {
    auto [privacy, audio] = snd_->featureTexts();
    (void)link->SendText(privacy);
    (void)link->SendText(audio);
  }
  if (auto link = peer(from)) (void)link->SendText(data_->Caps());
}

void screenMedia::state::sendHelloExtras(const std::string& from) {
  auto link = peer(from);
  if (!link) return;
  if (auto p = q_.pointer.load(); p && p->Known) (void)link->SendText(pointerText(*p));
  if (!q_.stream.Codec().empty()) (void)link->SendText(q_.stream.ReportJSON());
}

void screenMedia::state::Status(const screen::Status& status) {
  {
    std::lock_guard lock(statusMu_);
    lastStatus_ = status;
    statusSeen_ = true;
  }
  if (status.State != screen::kStateCapturing) {
    opt_.log.Info("capture status", {{"state", status.State}, {"reason", status.Reason}});
  }
  sendAll(statusText());
}

std::string screenMedia::state::statusText() {
  screen::Status st;
  bool seen;
  {
    std::lock_guard lock(statusMu_);
    st = lastStatus_;
    seen = statusSeen_;
  }
  if (!seen) st = screen::Status{.State = "starting"};
  contract::Writer w;
  w.BeginObject().Key("t").String("status");
  screen::WriteStatusMembers(w, st);
  if (std::string c = q_.stream.Codec(); !c.empty()) w.Key("codec").String(c);
  return w.Key("input").Bool(opt_.input).EndObject().Take();
}

void screenMedia::state::Frame(const screen::Frame& frame) {
  if (done_) return;
  const base::MonoTime now = clock_->Monotonic();
  if (const screen::Pointer& p = frame.Pointer; p.Known) {
    const bool moved = !lastPtr_.Known || p.Monitor != lastPtr_.Monitor || p.X != lastPtr_.X || p.Y != lastPtr_.Y ||
                       p.Visible != lastPtr_.Visible;
    if (moved && (!lastPtAt_ || now - *lastPtAt_ >= kPointerEvery)) {
      lastPtr_ = p;
      lastPtAt_ = now;
      q_.pointer.store(std::make_shared<const screen::Pointer>(p));
      sendAll(pointerText(p));
    }
  }
  if (frame.PointerOnly()) return;
  // One encode serves every viewer, so the slowest one's backlog holds the
  // picture back for all, as its rate sets the level for all.
  if (q_.stream.Codec() == "h264" && videoBehind()) {
    heldBack_ = true;
    noteDrains();
    return;
  }
  q_.stream.SetPictureLimit(pictureLimit());
  bool key = false;
  eachPeer([&](viewerLink& l) { key = l.NeedsKeyframe() || key; });
  screen::Frame whole;
  if (std::exchange(heldBack_, false)) {
    whole = frame;
    whole.Full = true;
  }
  auto [enc, err] = q_.stream.Encode(whole.BGRA.empty() ? frame : whole, key);
  if (enc.Created) sendAll(statusText());
  if (err) {
    opt_.log.Warn("encode failed", {{"error", err}});
    return;
  }
  q_.monitor.store(frame.Monitor);
  const bool created = enc.Created;
  sendEncoded(frame.Monitor, std::move(enc));
  noteDrains();
  sendStreamReport(created);
}

bool screenMedia::state::videoBehind() {
  bool behind = false;
  eachPeer([&](viewerLink& l) { behind = behind || (l.Codec() == "h264" && l.VideoBehind() > rtc::kVideoBehind); });
  return behind;
}

void screenMedia::state::sendEncoded(int monitor, screen::Encoded&& e) {
  if (e.Data.empty()) return;
  ++frameSeq_;
  if (e.Codec == "h264") {
    // A viewer built for JPEG has no video track: it is asked to connect again,
    // and its new connection is built for the stream's codec.
    std::vector<std::string> stale;
    auto unit = std::make_shared<const std::vector<std::uint8_t>>(std::move(e.Data));
    eachPeer([&](viewerLink& l) {
      if (l.Codec() != "h264") {
        stale.push_back(l.Participant());
        return;
      }
      (void)l.QueueSample(unit, e.Key, kSampleDuration);
    });
    for (const auto& p : stale) {
      opt_.log.Info("viewer asked to reconnect for the stream's codec", {{"viewer", p}, {"codec", e.Codec}});
      dropPeer(p, true);
    }
    return;
  }
  contract::Writer w;
  w.BeginObject().Key("t").String("frame").Key("seq").Uint(frameSeq_).Key("monitor").Int(monitor);
  w.Key("w").Int(e.Width).Key("h").Int(e.Height).Key("key").Bool(e.Key);
  const std::string text = w.Key("bytes").Uint(e.Data.size()).EndObject().Take();
  auto picture = std::make_shared<const std::vector<std::uint8_t>>(std::move(e.Data));
  eachPeer([&](viewerLink& l) {
    // A picture the viewer cannot take goes to it not at all: its frame text
    // alone would leave it waiting.
    if (const std::size_t limit = messageLimit(l.Participant()); limit != 0 && picture->size() > limit) return;
    (void)l.QueuePicture(text, picture, e.Key);
  });
}

void screenMedia::state::Idle(base::Duration) {
  if (done_) return;
  // A JPEG picture that waited for its viewer's channel goes once it drained.
  eachPeer([](viewerLink& l) { l.SendWaiting(); });
  noteDrains();
  // A sharp refresh or a key picture of the still screen waits as a new picture does.
  if (q_.stream.Codec() == "h264" && videoBehind()) {
    sendStreamReport(false);
    return;
  }
  q_.stream.SetPictureLimit(pictureLimit());
  keyframeWhileStill();
  // What the encoder gave after its call had returned: on a still screen no
  // later picture would bring it out.
  auto [late, lateErr] = q_.stream.Late();
  if (lateErr) opt_.log.Warn("late pictures failed", {{"error", lateErr}});
  for (auto& p : late) sendEncoded(q_.monitor.load(), std::move(p));
  auto [pictures, err] = q_.stream.Refresh();
  if (err) opt_.log.Warn("sharp refresh failed", {{"error", err}});
  for (auto& p : pictures) sendEncoded(q_.monitor.load(), std::move(p));
  sendStreamReport(!pictures.empty());
}

void screenMedia::state::keyframeWhileStill() {
  std::vector<std::shared_ptr<viewerLink>> asked;
  for (auto& l : links()) {
    if (l->NeedsKeyframe()) asked.push_back(l);
  }
  if (asked.empty()) return;
  auto [enc, err] = q_.stream.Keyframe();
  if (err) opt_.log.Warn("keyframe of the still picture failed", {{"error", err}});
  if (!enc.Data.empty()) {
    sendEncoded(q_.monitor.load(), std::move(enc));
    sendStreamReport(true);
    return;
  }
  // The encoder that made the last picture failed and went with it: the
  // capture, opened again, brings the still screen whole for a new one.
  if (q_.stream.TakePictureLost()) capturer_.Reopen();
  for (auto& l : asked) l->RequestKeyframe();
}

void screenMedia::state::sendStreamReport(bool force) {
  {
    std::lock_guard lock(q_.mu);
    const base::MonoTime now = clock_->Monotonic();
    if (!force && q_.reportAt && now - *q_.reportAt < kReportEvery) return;
    q_.reportAt = now;
  }
  screen::StreamReport r = q_.stream.Report();
  if (r.Codec.empty()) return;
  sendAll(screen::StreamReportJSON(r));
}

void screenMedia::state::noteDrains() {
  {
    std::lock_guard lock(q_.mu);
    const base::MonoTime now = clock_->Monotonic();
    if (q_.drainsAt && now - *q_.drainsAt < kReportEvery) return;
    q_.drainsAt = now;
  }
  // As an H.264 viewer's link reports, only while its connection is up: one
  // that has heard nothing from its viewer for a while (a page gone without a
  // word) stops holding the stream once its last figures are stale, rather
  // than until the connection fails.
  for (auto& l : links()) {
    if (l->Codec() == "h264" || !l->Connected()) continue;
    const rtc::DrainFigures f = l->DrainFeedback();
    q_.stream.Feedback(l->Participant(), screen::Feedback{{}, f.Estimate, f.Loss, f.RTT, f.Relay});
  }
}

void screenMedia::state::setQuality(const std::string& from, std::string_view preset) {
  if (preset != "speed" && preset != "balanced" && preset != "quality") return;
  if (q_.stream.SetPreset(preset)) opt_.log.Info("picture quality chosen", {{"viewer", from}, {"preset", preset}});
  sendStreamReport(true);
}

}  // namespace fernlight::app
