// The screen media as the session driver sees it: what a running screen share
// offers, what the session allows it, and the function that starts one. The
// screen media of the viewer media link implements these; the driver only holds,
// feeds and closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sessiondata/activity.h"

namespace fernlight::app {

// One clipboard or file transfer, reported by the session-data handler from its
// own tasks. Action, NewName and Admin are never sent to the gateway.
using Activity = sessiondata::Activity;

// A running screen share of one session. Every operation may be called from any
// thread.
class Media {
 public:
  virtual ~Media() = default;
  // Ends all media of the session; runs once, later calls return at once.
  //
  // Once Close has returned, no callback into the driver runs or starts: none of
  // the request's Report, ReportFeature and ShowTyping, and no call of the send
  // function the media was made with. Close waits for the calls under way, which
  // may take as long as one write to the gateway; the driver may therefore free
  // what those callbacks use as soon as Close is back, and never calls Close from
  // inside one of them (nor while holding a lock they take). callbackGate keeps
  // this promise for an implementation.
  virtual void Close() = 0;
  // The gateway's input lease; an empty holder or an unreadable until clears it.
  virtual void Control(std::string_view holder, std::string_view until) = 0;
  // One signalling envelope (JSON text) from a participant.
  virtual void Signal(std::string_view from, std::string_view payload) = 0;
};

// Offered by a media that can pass the person's typing in the chat window on to
// the viewers; the driver looks for it with dynamic_cast.
class PersonTypingMedia {
 public:
  virtual ~PersonTypingMedia() = default;
  virtual void PersonTyping(bool on) = 0;
};

// What the session allows the screen media; built from the ready message. Its
// callbacks may be called from any thread until Close returns.
struct MediaRequest {
  bool Input = false;
  bool Clipboard = false;
  bool Files = false;
  bool NoUpload = false;    // only an explicit "fileUpload": false
  bool NoDownload = false;  // only an explicit "fileDownload": false
  std::int64_t MaxFileBytes = 0;
  std::function<void(const Activity&)> Report;
  bool Audio = false;
  // on, by, reason: the computer's sound switched on or off.
  std::function<void(bool, std::string_view, std::string_view)> ReportFeature;
  bool Chat = false;
  // viewer id, on: the technician typing; empty when the chat is off.
  std::function<void(std::string_view, bool)> ShowTyping;
};

// Sends one signalling envelope; the driver wraps it as a gateway "signal".
using SignalSender = std::function<void(std::string_view)>;

// Starts the screen media. Called once per start of media, each time with a new
// request; an error means there is no media to close, and none of the callbacks
// runs after the factory has returned it.
using MediaFactory = std::function<base::Result<std::shared_ptr<Media>>(SignalSender send, const MediaRequest& req)>;

}  // namespace fernlight::app
