// The screen media hub: the live half of one support session. It owns the
// capture task, the one Streamer all viewers share, the viewer connections, the
// input lease and the session-data handler, and it is the capture loop's sink.
// The driver sees it as a Media; a new one is made for every start of media.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/media/features.h"
#include "cmd/kt-fernlight/session/callback_gate.h"
#include "cmd/kt-fernlight/session/media.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/reaper.h"
#include "internal/base/thread.h"
#include "internal/input/event.h"
#include "internal/input/gate.h"
#include "internal/rtc/envelope.h"
#include "internal/rtc/peer.h"
#include "internal/rtc/viewer_link.h"
#include "internal/screen/stream/capture.h"
#include "internal/screen/encoder.h"
#include "internal/screen/stream/streamer.h"
#include "internal/sessiondata/clipboard.h"
#include "internal/sessiondata/handler.h"

namespace fernlight::app {

// What the hub needs of one viewer connection: rtc::Peer is one.
using viewerLink = rtc::ViewerLink;

// What a viewer connection is made from; the maker adds the hub's logger.
using viewerConfig = rtc::PeerConfig;

using viewerMaker = std::function<base::Result<std::shared_ptr<viewerLink>>(viewerConfig)>;

// Viewer connections as WebRTC peers, with host candidates of the machine's
// interfaces but not loopback.
viewerMaker peerViewers(base::Logger log);

// Logs how long a step of the capture's start took: at debug level, and at info
// level ("capture step slow") from a second on.
screen::StepTimes captureStepLog(base::Logger log);

// The platform's services to the hub.
class mediaPlatform {
 public:
  virtual ~mediaPlatform() = default;
  // First call on the capture task.
  virtual void LockCaptureThread() = 0;
  virtual base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int width, int height, int fps) = 0;
  virtual std::shared_ptr<input::Injector> NewInjector() = 0;
  virtual base::Result<std::unique_ptr<screen::Source>> NewSource() = 0;
  // The clock the capture loop paces itself on; none: the hub's own.
  virtual std::shared_ptr<base::Clock> CaptureClock() { return nullptr; }
  // A platform that can open an encoder for the Streamer's whole request.
  virtual bool OffersVideoEncoder() const { return false; }
  virtual base::Result<std::unique_ptr<screen::Encoder>> NewVideoEncoder(const screen::EncoderRequest& r) {
    return NewEncoder(r.Width, r.Height, r.FPS);
  }
};

// What newScreenMedia is made from, beside the platform and the send function.
struct mediaOptions {
  base::Logger log;
  bool input = false;
  std::shared_ptr<sessiondata::Clipboard> clipboard;  // none: the clipboard is off
  std::shared_ptr<const remotetools::Host> files;     // none: the file panel is off
  std::function<std::vector<sessiondata::Place>()> places;
  bool noUpload = false, noDownload = false;
  std::int64_t maxFileBytes = 0;
  std::function<void(const Activity&)> report;
  bool audio = false;
  soundSourceMaker loopback;  // none: no sound here
  featureReporter reportFeature;
  bool chat = false;
  std::function<void(std::string_view viewer, bool on)> showTyping;
  // Tests: the viewer connections, the clock and a capture loop left unstarted.
  viewerMaker newViewer;
  std::shared_ptr<base::Clock> clock;
  bool noCapture = false;
};

// One control message from a viewer: an input event and the hub's own fields.
struct viewerMessage {
  input::Event ev;
  std::uint64_t seq = 0;
  std::int64_t monitor = 0;
  std::string preset;
};

// The owner's handle of the hub. Its tasks (capture, lease watch, the sound
// pipeline) and the callbacks it hands out (to the viewers' connections, the
// Streamer, the session-data handler, the sound switch) hold the hub's state,
// never the handle, so the last owner may let go of it anywhere: on one of
// those tasks too, or in one of those callbacks.
class screenMedia final : public Media,
                          public PersonTypingMedia,
                          public screen::Sink,
                          public screen::Pacer,
                          public screen::Idler,
                          public screen::CPUNoter {
 public:
  screenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send, mediaOptions opt);
  // Stops the tasks and joins each but the calling one, which the process's
  // reaper joins once it has returned (joinEndedMedia waits for it). From then
  // on no callback into the driver starts.
  ~screenMedia() override;
  screenMedia(const screenMedia&) = delete;
  screenMedia& operator=(const screenMedia&) = delete;

  // Media, on the driver's thread.
  void Close() override;
  void Control(std::string_view holder, std::string_view until) override;
  void Signal(std::string_view from, std::string_view payload) override;
  void PersonTyping(bool on) override;

  // The capture loop's sink, on the capture task.
  void Frame(const screen::Frame& frame) override;
  void Status(const screen::Status& status) override;
  screen::Pacing Pace() override;
  void Idle(base::Duration d) override;
  void NoteCPU(double share) override;

  // A viewer's data-channel message.
  void onData(const std::string& from, std::span<const std::uint8_t> data, bool isText);

  // The status text every viewer gets.
  std::string statusText();
  // The codec new viewers are built for.
  std::string codec();
  bool onSecureDesktop();
  std::shared_ptr<viewerLink> peer(std::string_view participant);
  // The monitor a viewer asked for, and whether one did.
  std::pair<int, bool> wantedMonitor() const;

  // The viewer table as the feature switches see it.
  std::vector<featureViewer> viewers();
  std::shared_ptr<featureLink> viewer(std::string_view participant) { return peer(participant); }

 private:
  friend base::Result<std::shared_ptr<screenMedia>> newScreenMedia(std::shared_ptr<mediaPlatform>, SignalSender,
                                                                   mediaOptions);
  // What the tasks and callbacks hold (hub_state.h).
  struct state;

  base::Error start();

  // First, so it goes last: the hub's end is promised until all else has gone.
  base::Reaper::Token live_;
  const std::shared_ptr<state> st_;
  base::Thread capture_;
  base::Thread leaseWatch_;  // only with input
};

// Builds and starts the hub; fails only when the platform has no screen source.
base::Result<std::shared_ptr<screenMedia>> newScreenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send,
                                                          mediaOptions opt);

// Waits until every hub made so far has ended, and joins the tasks that their
// ends came on; when the process ends the process's reaper does so by itself.
// Not on a hub's task.
void joinEndedMedia();

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped; the
// zero time gives "".
std::string formatTime(base::SysTime t);
// RFC 3339 with an optional fraction of a second and any zone; a time beyond
// what the clock holds is the nearest it holds.
std::optional<base::SysTime> parseTime(std::string_view text);
// The a=max-message-size of an offer's data channel: 65,536 when it names
// none, 0 for no limit.
std::size_t offerMessageLimit(std::string_view sdp);
// Whether a data-channel text is one for the session-data handler, by its bytes.
bool dataMessage(std::string_view raw);

}  // namespace fernlight::app
