// The viewers' feature switches: "privacy", which this program never offers, and
// "audio", the computer's sound for the technicians. fwSound is the sound switch
// of one screen session: it starts and stops the loopback capture and its Opus
// pipeline, sends each packet to every viewer that may hear it, and tells the
// viewers and the gateway every change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audio/audio.h"
#include "internal/audio/pipeline.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/rtc/viewer_link.h"

namespace fernlight::app {

// One viewer's connection as the switches use it.
using featureLink = rtc::TextLink;

// A connection that can take sound; the switch looks for it with dynamic_cast.
using soundWriter = rtc::SoundLink;

struct featureViewer {
  std::string participant;
  std::shared_ptr<featureLink> link;
};

// The screen session's viewer table as the switches see it. Thread-safe; never
// calls back into the switch.
class featureViewers {
 public:
  virtual ~featureViewers() = default;
  // A copy of the table, taken under its lock.
  virtual std::vector<featureViewer> viewers() = 0;
  // The participant's connection, or none.
  virtual std::shared_ptr<featureLink> viewer(std::string_view participant) = 0;
};

// Makes the loopback sound source (audio::NewLoopback in the program).
using soundSourceMaker = std::function<base::Result<std::shared_ptr<audio::Source>>()>;
// on, by, reason: the session core's feature callback to the gateway.
using featureReporter = std::function<void(bool, std::string_view, std::string_view)>;

inline const base::Error errNoPrivacyHere =
    base::NewError("privacy mode needs the Quenvo agent on the computer; Fernlight cannot hide the screen");
inline const base::Error errSoundOff = base::NewError("sound is not allowed in this session");
inline const base::Error errSoundAI = base::NewError("the AI never listens to the computer's sound");

// How long Close waits for a switch-on under way, whose loopback device may
// hang while it opens.
inline constexpr base::Duration kSoundCloseWait = std::chrono::seconds(2);

// What a pipeline task whose switch ended on it is handed to the process's
// reaper as, unless the config names another kind.
inline constexpr std::string_view kSoundKind = "sound switch";

struct soundConfig {
  base::Context ctx;  // the screen session's; every pipeline runs below it
  base::Logger log;
  std::shared_ptr<featureViewers> viewers;  // none: nobody to tell or send to
  bool audioOn = false;                     // the session allows sound
  soundSourceMaker loopback;                // none: no sound here
  featureReporter reportFeature;            // none: nothing is reported
  // The kind a pipeline task is handed to the process's reaper as when the
  // switch ends on that task (an owner that waits for its own ends names its).
  std::string endKind = std::string(kSoundKind);
};

// The switch is its owner's handle: the pipeline tasks hold the switch's
// state, never the switch, so it may go on one of them (a report that makes the
// session let go of its media).
class fwSound {
 public:
  explicit fwSound(soundConfig cfg);
  // Close.
  ~fwSound();
  fwSound(const fwSound&) = delete;
  fwSound& operator=(const fwSound&) = delete;

  // Stops a pipeline still running (without telling anyone) and joins every
  // pipeline task but the calling one, which the process's reaper joins once it
  // has returned; sound stays off from then on. A switch-on under way is waited
  // for up to kSoundCloseWait (its device may never answer): once Close has
  // returned, nothing is reported or told of it. Idempotent; on any thread.
  void Close();

  // A viewer's "audio" or "privacy" text from its data channel.
  void onFeature(std::string_view participant, std::string_view raw);
  // A technician switches sound on or off; the error is what the viewer is told.
  base::Error switchSound(std::string_view participant, bool on);
  // Switches sound off for reason ("technician", "device_failed", "viewer_left",
  // "session_ended"); nothing at all when it is off.
  void soundOff(std::string_view reason, std::string_view by);
  // A participant's connection left the viewer table.
  void viewerGoneSound(std::string_view participant);
  // The privacy text and the audio text, in this order.
  std::pair<std::string, std::string> featureTexts();
  // Both texts to every viewer but the AI participant.
  void broadcastFeatures();
  // One packet to every viewer but the AI participant that has a sound track.
  void writeAudio(const audio::Packet& packet);

 private:
  // What the pipeline tasks hold (features.cpp).
  struct state;
  const std::shared_ptr<state> st_;
};

}  // namespace fernlight::app
