// The hub's state: everything its tasks and the callbacks it hands out touch.
// The tasks hold it until their bodies return and the callbacks for the call
// (weakly between calls), so it outlives the hub's handle wherever that goes.
// Only the hub's own files include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"

namespace fernlight::app {

// The viewer connections by participant, shared by the hub and its sound
// switch. Thread-safe; its lock is a leaf, and a connection it lets go of is
// handed back to be let go of outside it, since its last reference shuts the
// connection down.
class viewerTable final : public featureViewers {
 public:
  std::vector<featureViewer> viewers() override;
  std::shared_ptr<featureLink> viewer(std::string_view participant) override { return find(participant); }

  std::shared_ptr<viewerLink> find(std::string_view participant);
  // The connections now, for calls made outside the lock.
  std::vector<std::shared_ptr<viewerLink>> links();
  // Sets participant's connection; the one it replaced, if any.
  std::shared_ptr<viewerLink> put(const std::string& participant, std::shared_ptr<viewerLink> link);
  // Removes participant's connection, if it is made (any: empty).
  std::shared_ptr<viewerLink> take(std::string_view participant, const std::weak_ptr<viewerLink>* made = nullptr);
  std::map<std::string, std::shared_ptr<viewerLink>, std::less<>> takeAll();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<viewerLink>, std::less<>> peers_;
};

struct screenMedia::state final : screen::Sink,
                                  screen::Pacer,
                                  screen::Idler,
                                  screen::CPUNoter,
                                  std::enable_shared_from_this<state> {
  state(std::shared_ptr<mediaPlatform> plat, SignalSender send, mediaOptions opt);

  // All but the tasks, which the handle starts.
  base::Error start();
  void startData();

  void Control(std::string_view holder, std::string_view until);
  void Signal(std::string_view from, std::string_view payload);

  void Frame(const screen::Frame& frame) override;
  void Status(const screen::Status& status) override;
  screen::Pacing Pace() override { return q_.stream.Pace(); }
  void Idle(base::Duration) override;
  void NoteCPU(double share) override { q_.stream.NoteCPU(share); }

  void onData(const std::string& from, std::span<const std::uint8_t> data, bool isText);
  std::string statusText();
  std::string codec();
  bool onSecureDesktop();

  struct streamState {
    screen::Streamer stream;
    std::mutex mu;
    std::optional<base::MonoTime> reportAt;
    std::optional<base::MonoTime> drainsAt;
    std::atomic<std::shared_ptr<const screen::Pointer>> pointer;
    std::atomic<int> monitor{0};
  };

  std::shared_ptr<viewerLink> peer(std::string_view participant) { return table_->find(participant); }
  std::vector<std::shared_ptr<viewerLink>> links() { return table_->links(); }
  void eachPeer(const std::function<void(viewerLink&)>& f);
  void dropPeer(const std::string& participant, bool bye);
  void newPeer(const std::string& from, const rtc::Envelope& offer);
  // Closes every viewer's connection, saying bye.
  void closeViewers();
  void sendAll(std::string_view text);
  // A text for one viewer; an error when it did not go.
  base::Error sendTo(std::string_view participant, std::string_view text);
  std::string controlText();
  // Runs a callback into the driver unless Close has returned or the handle
  // has gone.
  template <class F>
  void toDriver(F&& f) {
    if (ended_) return;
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

  const std::shared_ptr<mediaPlatform> plat_;
  const SignalSender send_;
  const mediaOptions opt_;
  const std::shared_ptr<base::Clock> clock_;
  viewerMaker newViewer_;
  const std::shared_ptr<viewerTable> table_ = std::make_shared<viewerTable>();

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
  std::shared_ptr<base::Clock> captureClock_;  // the capture loop's
  std::shared_ptr<base::Chan<bool>> leaseNews_ = std::make_shared<base::Chan<bool>>(1);

  // Capture task only.
  std::uint64_t frameSeq_ = 0;
  screen::Pointer lastPtr_;
  std::optional<base::MonoTime> lastPtAt_;
  // A picture went unencoded while a viewer's video waited (kVideoBehind): the
  // next one is scaled whole, since what changed in between is not in its own
  // rectangles.
  bool heldBack_ = false;

  std::mutex limitsMu_;  // guards limits_ only
  std::map<std::string, std::size_t, std::less<>> limits_;

  std::mutex statusMu_;
  screen::Status lastStatus_;
  bool statusSeen_ = false;

  std::unique_ptr<fwSound> snd_;

  std::atomic<bool> done_{false};   // Close has begun
  std::atomic<bool> ended_{false};  // the handle has gone
  callbackGate driver_;
};

}  // namespace fernlight::app
