// One viewer's connection as the screen media hub uses it: Peer is the one the
// program makes, the hub's tests make their own. Every call may come from any
// thread, and none waits for the viewer: what goes out is queued for the
// connection's own threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
  // Fails when the channel is not open or too much waits in its buffer.
  virtual base::Error SendBinary(std::span<const std::uint8_t> data) = 0;
  base::Error SendText(std::string_view text) override = 0;
  // True at most once per request, and only once pictures can reach the viewer.
  virtual bool WantsKeyframe() = 0;
  // One H.264 access unit on the video track.
  virtual base::Error WriteSample(std::span<const std::uint8_t> accessUnit, base::Duration duration) = 0;
  // The codec the connection was built for: "h264" (a video track) or "jpeg".
  virtual std::string Codec() const = 0;
  // A connection with a sound track takes sound; by default there is none.
  bool HasAudio() const override { return false; }
  base::Error WriteAudio(std::span<const std::uint8_t>, base::Duration) override { return {}; }
};

}  // namespace fernlight::rtc
