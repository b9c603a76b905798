// One viewer's connection as the screen media hub uses it: Peer is the one the
// program makes, the hub's tests make their own. Every call may come from any
// thread.
//
// The send path. What the hub sends every viewer (its pictures and broadcast
// texts) goes through QueueText, QueuePicture and QueueSample: it waits here in
// order and is sent where the link's Post runs it, so a viewer whose sends take
// their time holds only itself, never the caller (the capture loop) or the
// other viewers. Texts and H.264 access units are bounded by bytes: while more
// than kMaxBacklog waits (here and in the link's own buffer), what comes is
// dropped for this viewer alone, and a viewer that lost an access unit gets
// none until a key picture, which NeedsKeyframe asks for once it has caught up.
//
// JPEG pictures are bounded by time. The newest waits in one slot, a newer one
// taking its place (each is whole, so a replaced one costs no key picture), and
// it goes only after every text queued before it, only once the last picture
// has left the link's queue (what of it is not acknowledged yet is at most a
// round trip of the link's rate, on its way, and a few texts), and only when
// what would then wait fits in kPictureAhead and a round trip of what the
// channel was seen to deliver (at most kMaxPictureAhead), or nothing but a few
// small texts waiting for their acknowledgement (less than kLittleWaiting)
// waits. So a picture is never more than a fraction of a second of the link
// behind, one goes before the last is acknowledged where the link has room, a
// fast link gets every picture, and a reply (SendText) never waits behind more
// than one picture. What waits, and the rate, are the link's own (Drain): the
// bytes the far end acknowledged over the time in which the link was kept
// busy (DrainMeter), with what is still unacknowledged counted as waiting. A
// picture that may not go yet asks the link to call back once enough has
// drained (AwaitDrain), so that it goes then rather than at the next capture
// tick; SendWaiting is the capture tick's look, and DrainFeedback turns the
// rate into the figures a rate controller takes.
//
// While a file moves (a reply or a message from the viewer of kTransferMessage
// or more: NoteReceived), the pictures take kPictureShare of the link: the rate
// they are judged by is that share, and two of them are at least a picture's
// time at that share apart, so that a smaller level or fewer pictures keep
// their age and the file gets the rest.
//
// A text for one viewer (a reply: SendText) goes at once and is refused only
// past kMaxReplyBacklog, so the pictures of a slow link, which stop long before
// kMaxBacklog, never take the room its replies need.
//
// Locks: outMu_ guards the queue, the slot and the meter; it is never held
// while calling out (the link's sends, Post, Buffered, WantsKeyframe).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// What may wait on a channel when a JPEG picture joins it: this much of its
// measured drain, and never more than kMaxPictureAhead (a picture still goes
// when nothing waits).
inline constexpr base::Duration kPictureAhead = std::chrono::milliseconds(250);
inline constexpr std::size_t kMaxPictureAhead = kMaxBacklog / 4;
// What may wait on a channel whose drain is known and still let a picture go:
// the small texts of a round trip, waiting for their acknowledgement.
inline constexpr std::size_t kLittleWaiting = 8 * 1024;
// No picture is encoded while a viewer's video has waited longer than this to
// go on the wire (ViewerLink::VideoBehind): a socket that blocks, or a burst
// larger than the link takes at once, holds the access units behind it in the
// program, where no bottleneck drops them and the estimate cannot see them, so
// pictures made meanwhile would only queue up, each older than the last. The
// next one is made once the link has taken what waits: no picture is lost, so
// no key picture is needed, and a picture is at most this much, one picture's
// own time on the link and the socket's buffer old when it arrives. One
// picture of a moving screen at the estimate's rate is far less, so a link that
// keeps up is never held.
inline constexpr base::Duration kVideoBehind = std::chrono::milliseconds(150);
// How long one measurement of a channel's drain lasts.
inline constexpr base::Duration kDrainWindow = std::chrono::milliseconds(500);
// The least time from one key picture for a viewer to the next that its losses
// ask for (RequestLossKeyframe). A lost packet is first sent again (NACK); a
// viewer asks for a key picture when that did not mend its picture, and asks
// again every so often until one comes, a key picture that is still on its way
// included. Answering each request would send a key picture a round trip, each
// of them a burst that on a lossy or full link is lost in part and asked for
// again: a storm in which no picture gets through. A second lets a key picture
// cross a slow link (it is made to fit a fifth of a second of the estimate)
// and be decoded before another is made, so key pictures take at most a fifth
// of the link however many requests come, and a viewer waits at most a second
// for the picture that mends its loss.
inline constexpr base::Duration kLossKeyEvery = std::chrono::seconds(1);
// A file moves while a message of kTransferMessage or more went to the viewer
// as a reply or came from it within kTransferHold (a file panel chunk, 32 KiB
// of file, is 44 KB of text either way; the input's texts are far smaller).
// Meanwhile the pictures take kPictureShare of the measured drain (the
// estimate the ladder gets, and the time between two pictures), and the file
// the rest.
inline constexpr std::size_t kTransferMessage = 8 * 1024;
inline constexpr base::Duration kTransferHold = std::chrono::seconds(1);
inline constexpr double kPictureShare = 0.5;

// What a channel's far end has acknowledged, the time in which the link was
// kept busy (more than a few small texts waited, from the first
// acknowledgement on: webrtc::DrainClock) and the bytes acknowledged in that
// time, all told; with what still waits there (not acknowledged yet).
struct ChannelDrain {
  std::uint64_t Acknowledged = 0;
  base::Duration Busy{0};
  std::size_t Waiting = 0;
  std::uint64_t Carried = 0;
};

// What a channel delivers: the bytes carried in a window over the time in
// which the link was busy, seen now and then on one clock; what the link
// carries while it has work. A window in which it had little work (less than
// kMinDrainSample carried, and busy less than half the time) keeps the rate.
class DrainMeter {
 public:
  static constexpr std::uint64_t kMinDrainSample = 16 * 1024;
  void Note(base::MonoTime now, const ChannelDrain& d);
  // Bytes per second that the link carries; 0 before it has carried anything.
  std::int64_t Rate() const { return rate_; }
  // Something waited for most of the latest window: the link is what limits.
  bool Saturated() const { return saturated_; }

 private:
  std::optional<base::MonoTime> start_;
  ChannelDrain startDrain_;
  bool saturated_ = false;
  std::int64_t rate_ = 0;
};

// The estimate of a link known to be full that carried nothing: it holds the
// stream at its lowest level, and the rate control takes it for no rate
// (screen::kNothingCarried).
inline constexpr std::int64_t kCarriedNothing = 1;

// A JPEG viewer's link figures, as an H.264 viewer's RTCP gives them.
struct DrainFigures {
  std::int64_t Estimate = 0;  // bits per second measured; 0 before any, or kCarriedNothing
  double Loss = -1;           // fraction lost; -1 when unknown
  base::Duration RTT{0};      // 0 when unknown
  bool Relay = false;
};

class ViewerLink : public TextLink, public SoundLink {
 public:
  // clock: what the drain of its channel is measured on; none, the real one.
  explicit ViewerLink(std::shared_ptr<base::Clock> clock = nullptr);
  virtual base::Error AddCandidate(const Candidate& c) = 0;
  // Sends a bye unless the connection is closed already; OnClosed gets "closed".
  virtual void Close() = 0;
  // No bye; OnClosed gets "replaced".
  virtual void CloseQuietly() = 0;
  // Applies the viewer's offer and sends the answer through the config's Send.
  virtual base::Error HandleOffer(std::string_view sdp) = 0;
  virtual std::string Participant() const = 0;
  virtual void RequestKeyframe() = 0;
  // The viewer lost a picture it could not mend (a PLI or FIR): a key picture,
  // once kLossKeyEvery has passed since the last one it was sent; one sent
  // meanwhile answers it.
  void RequestLossKeyframe();
  // Fails when the channel is not open or more than kMaxBacklog waits.
  base::Error SendBinary(std::span<const std::uint8_t> data);
  // Fails when the channel is not open or more than kMaxReplyBacklog waits.
  base::Error SendText(std::string_view text) final;
  // True at most once per request, and only once pictures can reach the viewer.
  virtual bool WantsKeyframe() = 0;
  // One H.264 access unit on the video track.
  virtual base::Error WriteSample(std::span<const std::uint8_t> accessUnit, base::Duration duration) = 0;
  // How long the oldest access unit written and not yet on the wire whole has
  // waited (kVideoBehind); zero when none waits, and for a link that never holds one.
  virtual base::Duration VideoBehind() const { return base::Duration::zero(); }
  // The codec the connection was built for: "h264" (a video track) or "jpeg".
  virtual std::string Codec() const = 0;
  // The connection is up: it has heard from the viewer lately. Only then are
  // its link figures fed to the rate control; by default always.
  virtual bool Connected() const { return true; }
  // A connection with a sound track takes sound; by default there is none.
  bool HasAudio() const override { return false; }
  base::Error WriteAudio(std::span<const std::uint8_t>, base::Duration) override { return {}; }

  // The send path (see above); false when the viewer was left out this time.
  bool QueueText(std::string text);
  // A JPEG picture: its frame text and its bytes, both or neither; one whose
  // bytes failed after its text went counts as lost. It waits in the slot (see
  // above) and replaces one that waits there.
  bool QueuePicture(std::string frameText, std::shared_ptr<const std::vector<std::uint8_t>> data, bool key);
  // An H.264 access unit.
  bool QueueSample(std::shared_ptr<const std::vector<std::uint8_t>> accessUnit, bool key, base::Duration duration);
  // The next picture should be a key picture for this viewer: WantsKeyframe, a
  // loss it reported and whose wait is over (RequestLossKeyframe), or it lost a
  // picture here and has caught up since (nothing waits here, and at most a
  // quarter of kMaxBacklog in its own buffer, so it is not at once behind again).
  bool NeedsKeyframe();
  // A look at the channel: the waiting picture goes if it now may. The hub
  // calls it at every capture tick.
  void SendWaiting();
  // The channel's drain as link figures; the hub feeds them to the rate
  // control once a second for a viewer without RTCP while it is Connected.
  // The estimate is the measured drain once there is one, whether the link is
  // full or not: what a level that needs more is judged by.
  DrainFigures DrainFeedback();
  // JPEG pictures that a newer one replaced before they could go.
  std::uint64_t ReplacedPictures();
  // A message came from the viewer (see the file share above).
  void NoteReceived(std::size_t bytes);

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
  // What the connection knows of its link beside the drain (round trip, loss,
  // relay); nothing by default.
  virtual DrainFigures LinkFigures() const { return {}; }
  // The channel's drain (see ChannelDrain), where the link knows it; without
  // it no rate is measured and a picture goes only once nothing waits.
  virtual std::optional<ChannelDrain> Drain() const { return std::nullopt; }
  // Call SendWaiting once less than below waits on the channel (Drain); a later
  // call replaces an earlier one. None by default: the capture tick's look.
  virtual void AwaitDrain(std::size_t /*below*/) {}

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
  // What waits on the channel, and under outMu_ the meter's look at it.
  std::size_t waiting(const std::optional<ChannelDrain>& d) const;
  void look(const std::optional<ChannelDrain>& d);
  // Under outMu_: whether the slot's picture may go now.
  bool pictureMayGo(const std::optional<ChannelDrain>& d, base::MonoTime now) const;
  // Under outMu_: below what the slot's picture may go (AwaitDrain's); 0 when
  // it waits for the clock (the capture tick's look).
  std::size_t pictureBelow(const std::optional<ChannelDrain>& d, base::MonoTime now) const;
  // Under outMu_: the most that may wait when the slot's picture joins.
  std::size_t pictureRoom() const;
  // Under outMu_: what of the last picture still waits in the link's queue
  // (beyond a round trip of the rate on its way back and a few texts).
  std::size_t lastPictureAhead(const std::optional<ChannelDrain>& d) const;
  bool transferring(base::MonoTime now) const;
  void notePicture(const std::optional<ChannelDrain>& d, const queued& item, base::MonoTime now);
  void noteTransfer(std::size_t bytes);

  const std::shared_ptr<base::Clock> clock_;
  std::mutex outMu_;
  std::deque<queued> out_;
  std::optional<queued> slot_;  // the newest JPEG picture, waiting
  std::uint64_t replaced_ = 0;
  DrainMeter meter_;
  bool drainKnown_ = false;     // the link gives its drain (Drain)
  base::Duration leastRTT_{0};  // the least round trip LinkFigures gave; 0: none yet
  std::uint64_t lastPictureEnd_ = 0;             // the last picture's end among what the channel took
  std::optional<base::MonoTime> transferUntil_;  // a file moves until then
  base::MonoTime nextPictureAt_{};               // while it does, no picture before then
  std::size_t outBytes_ = 0;
  bool draining_ = false;  // a drain is posted or running
  bool resync_ = false;    // a picture was dropped: none until a key picture
  // A loss asked for a key picture (RequestLossKeyframe), and when the last key
  // picture was queued for this viewer.
  bool lossKey_ = false;
  std::optional<base::MonoTime> lastKey_;
};

}  // namespace fernlight::rtc
