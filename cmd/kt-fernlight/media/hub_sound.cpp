// The feature switches viewers send: "privacy", which this program never
// offers, and "audio", the computer's sound.
#include "cmd/kt-fernlight/media/hub.h"
#include "internal/contract/record.h"

namespace fernlight::app {
namespace {

const base::Error errNoPrivacyHere =
    base::NewError("privacy mode needs the Quenvo agent on the computer; Fernlight cannot hide the screen");
const base::Error errSoundOff = base::NewError("sound is not allowed in this session");
const base::Error errSoundAI = base::NewError("the AI never listens to the computer's sound");

}  // namespace

// The sound pipeline is not part of this build yet: sound is never available.
bool screenMedia::soundAvailable() const { return false; }

void screenMedia::onFeature(const std::string& from, std::string_view raw) {
  std::string t;
  bool on = false;
  std::int64_t seq = 0;
  if (!contract::ReadRecord(raw, contract::Fields().Text("t", &t).Bool("on", &on).Int("seq", &seq))) return;
  base::Error err;
  if (t == "audio") {
    err = switchSound(from, on);
  } else if (t == "privacy") {
    err = errNoPrivacyHere;
  } else {
    return;
  }
  auto link = peer(from);
  if (!link) return;
  contract::Writer w;
  if (err) {
    w.BeginObject().Key("t").String("feature_refused").Key("feature").String(t).Key("seq").Int(seq);
    w.Key("reason").String(err.Text());
  } else if (seq != 0) {
    w.BeginObject().Key("t").String("input_ok").Key("seq").Int(seq);
  } else {
    return;
  }
  (void)link->SendText(w.EndObject().Take());
}

base::Error screenMedia::switchSound(const std::string& from, bool on) {
  if (!from.starts_with("operator:")) return errSoundAI;
  if (!soundAvailable()) return errSoundOff;
  if (!on) soundOff("technician", from);
  return {};
}

void screenMedia::soundOff(std::string_view reason, std::string_view by) {
  {
    std::lock_guard lock(snd_.mu);
    if (!snd_.on) return;
    snd_.on = false;
    snd_.by.clear();
    snd_.reason = reason;
  }
  opt_.log.Info("the computer's sound switched off", {{"reason", reason}});
  if (reason != "session_ended" && opt_.reportFeature) {
    toDriver([&] { opt_.reportFeature(false, by, reason); });
  }
  broadcastFeatures();
}

void screenMedia::viewerGoneSound(const std::string& participant) {
  bool off;
  {
    std::lock_guard lock(snd_.mu);
    off = snd_.on && snd_.by == participant;
  }
  if (off) soundOff("viewer_left", "");
}

std::pair<std::string, std::string> screenMedia::featureTexts() {
  contract::Writer w;
  w.BeginObject().Key("t").String("audio").Key("available").Bool(soundAvailable());
  {
    std::lock_guard lock(snd_.mu);
    w.Key("on").Bool(snd_.on);
    if (!snd_.by.empty()) w.Key("by").String(snd_.by);
    if (!snd_.reason.empty()) w.Key("reason").String(snd_.reason);
  }
  return {R"({"t":"privacy","available":false,"on":false})", w.EndObject().Take()};
}

void screenMedia::broadcastFeatures() {
  auto [privacy, audio] = featureTexts();
  for (auto& l : links()) {
    if (l->Participant().starts_with("ai_worker:")) continue;
    (void)l->SendText(privacy);
    (void)l->SendText(audio);
  }
}

}  // namespace fernlight::app
