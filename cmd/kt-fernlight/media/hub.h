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

class screenMedia final : public Media,
                          public PersonTypingMedia,
                          public screen::Sink,
                          public screen::Pacer,
                          public screen::Idler,
                          public screen::CPUNoter,
                          public featureViewers,
                          public std::enable_shared_from_this<screenMedia> {
 public:
  ~screenMedia() override;

  // Media, on the driver's thread.
  void Close() override;
  void Control(std::string_view holder, std::string_view until) override;
  void Signal(std::string_view from, std::string_view payload) override;
  void PersonTyping(bool on) override;

  // The capture loop's sink, on the capture task.
  void Frame(const screen::Frame& frame) override;
  void Status(const screen::Status& status) override;
  screen::Pacing Pace() override { return q_.stream.Pace(); }
  void Idle(base::Duration) override;
  void NoteCPU(double share) override { q_.stream.NoteCPU(share); }

  // A viewer's data-channel message.
  void onData(const std::string& from, std::span<const std::uint8_t> data, bool isText);

  // The status text every viewer gets.
  std::string statusText();
  // The codec new viewers are built for.
  std::string codec();
  bool onSecureDesktop();
  std::shared_ptr<viewerLink> peer(std::string_view participant);
  // The monitor a viewer asked for, and whether one did.
  std::pair<int, bool> wantedMonitor() const { return capturer_.wanted(); }

  // The viewer table as the feature switches see it.
  std::vector<featureViewer> viewers() override;
  std::shared_ptr<featureLink> viewer(std::string_view participant) override { return peer(participant); }

  screenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send, mediaOptions opt);

 private:
  friend base::Result<std::shared_ptr<screenMedia>> newScreenMedia(std::shared_ptr<mediaPlatform>, SignalSender,
                                                                   mediaOptions);
  friend struct hubRelease;
  struct streamState {
    screen::Streamer stream;
    std::mutex mu;
    std::optional<base::MonoTime> reportAt;
    std::optional<base::MonoTime> drainsAt;
    std::atomic<std::shared_ptr<const screen::Pointer>> pointer;
    std::atomic<int> monitor{0};
  };

  base::Error start();
  void startData();
  // Whether the caller is one of the hub's own tasks (capture, lease watch, sound
  // pipeline), which the hub's end waits for.
  bool onOwnTask();
  // The viewers now, copied under the table's lock, for calls made outside it.
  std::vector<std::shared_ptr<viewerLink>> links();
  void eachPeer(const std::function<void(viewerLink&)>& f);
  void dropPeer(const std::string& participant, bool bye);
  void newPeer(const std::string& from, const rtc::Envelope& offer);
  void sendAll(std::string_view text);
  // A text for one viewer; an error when it did not go.
  base::Error sendTo(std::string_view participant, std::string_view text);
  std::string controlText();
  // Runs a callback into the driver unless Close has returned.
  template <class F>
  void toDriver(F&& f) {
    driver_.Run(std::forward<F>(f));
  }

  // Viewer messages.
  void hello(const std::string& from);
  void applyInput(const std::string& from, const viewerMessage& m);
  void sendHelloExtras(const std::string& from);

  // Frame delivery.
  void keyframeWhileStill();
  // Takes the picture's bytes: every viewer's queue shares them, uncopied.
  void sendEncoded(int monitor, screen::Encoded&& e);
  void sendStreamReport(bool force);
  // An H.264 viewer's video has waited longer than kVideoBehind to go.
  bool videoBehind();
  // Once a second: what each JPEG viewer's channel carries, as its link
  // figures for the rate control, while its connection is up (an H.264
  // viewer's come from its RTCP).
  void noteDrains();
  void setQuality(const std::string& from, std::string_view preset);
  screen::Streamer newMediaStreamer();
  base::Result<std::unique_ptr<screen::Encoder>> newStreamEncoder(const screen::EncoderRequest& r);

  // Input: what the holder pressed goes once it may no longer inject. The
  // watcher waits for the lease's end on the hub's clock.
  void watchLease();
  void leaseChanged();
  // A viewer's connection went (bye, failure, replacement): what it pressed,
  // its clipboard upload and its message limit go with it.
  void viewerLeft(const std::string& participant);

  // Pictures that fit: the largest data-channel message each JPEG viewer's
  // offer accepts, and the smallest of them (0: none or no limit).
  void noteMessageLimit(const std::string& participant, std::string_view offerSDP);
  std::size_t messageLimit(std::string_view participant);
  std::size_t pictureLimit();

  // Sound goes to a new viewer when the session allows it and it can be made.
  bool soundAvailable() const { return opt_.audio && opt_.loopback != nullptr; }

  // First, so it goes last: the hub's end is promised until all else has gone.
  base::Reaper::Token live_;
  const std::shared_ptr<mediaPlatform> plat_;
  const SignalSender send_;
  const mediaOptions opt_;
  const std::shared_ptr<base::Clock> clock_;
  viewerMaker newViewer_;

  std::shared_ptr<input::Gate> gate_;
  std::unique_ptr<input::Controller> ctl_;
  std::unique_ptr<screen::Source> source_;
  screen::Capturer capturer_;
  streamState q_;
  std::shared_ptr<sessiondata::Handler> data_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context captureCtx_;  // ends with ctx_; on the capture clock
  base::CancelFunc cancelCapture_;
  base::Thread capture_;
  base::Thread leaseWatch_;  // only with input
  std::shared_ptr<base::Chan<bool>> leaseNews_ = std::make_shared<base::Chan<bool>>(1);

  // Capture task only.
  std::uint64_t frameSeq_ = 0;
  screen::Pointer lastPtr_;
  std::optional<base::MonoTime> lastPtAt_;
  // A picture went unencoded while a viewer's video waited (kVideoBehind): the
  // next one is scaled whole, since what changed in between is not in its own
  // rectangles.
  bool heldBack_ = false;

  std::mutex peersMu_;
  std::map<std::string, std::shared_ptr<viewerLink>, std::less<>> peers_;

  std::mutex limitsMu_;  // guards limits_ only
  std::map<std::string, std::size_t, std::less<>> limits_;

  std::mutex statusMu_;
  screen::Status lastStatus_;
  bool statusSeen_ = false;

  // After the viewer table: the switch sends to viewers until it is gone.
  std::unique_ptr<fwSound> snd_;

  std::atomic<bool> done_{false};
  callbackGate driver_;
};

// The hub's owners' pointer lets go of it where the last reference goes, unless
// that is on one of the hub's own tasks (a sound task whose report to the driver
// made the driver let go of the media): nothing may wait for that task on it, so
// the hub ends on a thread of its own, which the process's reaper joins.
struct hubRelease {
  void operator()(screenMedia* m) const;
};

// Builds and starts the hub; fails only when the platform has no screen source.
base::Result<std::shared_ptr<screenMedia>> newScreenMedia(std::shared_ptr<mediaPlatform> plat, SignalSender send,
                                                          mediaOptions opt);

// Waits until every hub made so far has ended, and joins the threads that ended
// those let go of on their own tasks; when the process ends the process's
// reaper does so by itself. Not on a hub's task.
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
