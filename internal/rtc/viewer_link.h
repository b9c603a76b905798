// One viewer's connection as the screen media hub uses it: Peer is the one the
// program makes, the hub's tests make their own. Every call may come from any
// thread.
//
// The send path. What the hub sends every viewer (its pictures and broadcast
// texts) goes through QueueText, QueuePicture and QueueSample: it waits here in
// order and is sent where the link's Post runs it, so a viewer whose sends take
// their time holds only itself, never the caller (the capture loop) or the
// other viewers. Each viewer's backlog is bounded alike: while more than
// kMaxBacklog bytes wait (here and in the link's own buffer), what comes is
// dropped for this viewer alone. A viewer that lost a picture gets none until a
// key picture, which NeedsKeyframe asks for once it has caught up.
//
// A text for one viewer (a reply: SendText) goes at once and is refused only
// past kMaxReplyBacklog, so the pictures of a slow link, which stop at
// kMaxBacklog, never take the room its replies need.
//
// Locks: outMu_ guards the queue; it is never held while calling out (the
// link's sends, Post, Buffered, WantsKeyframe).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/envelope.h"

namespace fernlight::rtc {

// What takes texts for a viewer; all the feature switches need of one.
class TextLink {
 public:
  virtual ~TextLink() = default;
  // One text message on the data channel; an error when the channel is not open.
  virtual base::Error SendText(std::string_view text) = 0;
};

// A connection that may carry the computer's sound.
class SoundLink {
 public:
  virtual ~SoundLink() = default;
  virtual bool HasAudio() const = 0;
  virtual base::Error WriteAudio(std::span<const std::uint8_t> packet, base::Duration duration) = 0;
};

// What may wait for one viewer before more pictures and texts for every viewer
// are dropped (SendBinary's limit too).
inline constexpr std::size_t kMaxBacklog = 4 << 20;
// What may wait before a text for this viewer alone is refused.
inline constexpr std::size_t kMaxReplyBacklog = 8 << 20;

class ViewerLink : public TextLink, public SoundLink {
 public:
  virtual base::Error AddCandidate(const Candidate& c) = 0;
  // Sends a bye unless the connection is closed already; OnClosed gets "closed".
  virtual void Close() = 0;
  // No bye; OnClosed gets "replaced".
  virtual void CloseQuietly() = 0;
  // Applies the viewer's offer and sends the answer through the config's Send.
  virtual base::Error HandleOffer(std::string_view sdp) = 0;
  virtual std::string Participant() const = 0;
  virtual void RequestKeyframe() = 0;
  // Fails when the channel is not open or more than kMaxBacklog waits.
  base::Error SendBinary(std::span<const std::uint8_t> data);
  // Fails when the channel is not open or more than kMaxReplyBacklog waits.
  base::Error SendText(std::string_view text) final;
  // True at most once per request, and only once pictures can reach the viewer.
  virtual bool WantsKeyframe() = 0;
  // One H.264 access unit on the video track.
  virtual base::Error WriteSample(std::span<const std::uint8_t> accessUnit, base::Duration duration) = 0;
  // The codec the connection was built for: "h264" (a video track) or "jpeg".
  virtual std::string Codec() const = 0;
  // A connection with a sound track takes sound; by default there is none.
  bool HasAudio() const override { return false; }
  base::Error WriteAudio(std::span<const std::uint8_t>, base::Duration) override { return {}; }

  // The send path (see above); false when the viewer was left out this time.
  bool QueueText(std::string text);
  // A JPEG picture: its frame text and its bytes, both or neither; one whose
  // bytes failed after its text went counts as lost.
  bool QueuePicture(std::string frameText, std::shared_ptr<const std::vector<std::uint8_t>> data, bool key);
  // An H.264 access unit.
  bool QueueSample(std::shared_ptr<const std::vector<std::uint8_t>> accessUnit, bool key, base::Duration duration);
  // The next picture should be a key picture for this viewer: WantsKeyframe, or
  // it lost a picture and has caught up since (nothing waits here, and at most a
  // quarter of kMaxBacklog in its own buffer, so it is not at once behind again).
  bool NeedsKeyframe();

 protected:
  // Runs f where the link's sends may take their time, in order; by default at
  // once on the caller's thread, for a link whose sends never wait (Peer's only
  // hand their bytes to the connection's network thread). f refers to the link:
  // one kept for later runs only while the link lives.
  virtual void Post(std::function<void()> f) { f(); }
  // Bytes its sends took that have not left yet.
  virtual std::size_t Buffered() const { return 0; }
  // One message on the data channel, whatever waits: an error when the
  // channel is not open or does not take it.
  virtual base::Error ChannelSend(std::span<const std::uint8_t> data, bool isText) = 0;

 private:
  struct queued {
    enum class kind { kText, kPicture, kSample } what = kind::kText;
    std::string text;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    base::Duration duration{0};
    std::size_t size = 0;
  };
  bool queue(queued item, bool picture, bool key);
  void drain();
  // False when the picture was lost for the viewer.
  bool sendPicture(const queued& item);

  std::mutex outMu_;
  std::deque<queued> out_;
  std::size_t outBytes_ = 0;
  bool draining_ = false;  // a drain is posted or running
  bool resync_ = false;    // a picture was dropped: none until a key picture
};

}  // namespace fernlight::rtc
