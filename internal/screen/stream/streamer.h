// The one stream controller of a screen session, shared by all its viewers: it
// picks the ladder level for the lowest viewer rate, scales each picture to the
// level's size, keeps one encoder of the right size with its bit rate or quality
// set, replaces a failing hardware encoder by a software one and counts what it
// sent. It never logs; its callers log its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/contract/json.h"
#include "internal/screen/encoder.h"
#include "internal/screen/stream/pacing.h"
#include "internal/screen/preset.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

struct StreamConfig {
  EncoderFactory NewEncoder;            // must be set
  std::function<base::MonoTime()> Now;  // unset: the system clock
  int MaxFPS = 0;                       // software and JPEG cap; 0 or less: 30
  int HardwareMaxFPS = 0;               // hardware cap; 0 or less: 60
  double CPUBudgetSoftware = 0;         // handed to the capture governor
  double CPUBudgetHardware = 0;
  screen::Preset Preset;  // unknown or empty: "balanced"
};

// The stream report a viewer gets; optional members are left out of the JSON.
struct StreamReport {
  std::string Preset;
  std::string Codec;
  std::string Encoder;
  bool Hardware = false;
  int Width = 0, Height = 0;
  int SourceWidth = 0, SourceHeight = 0;
  double Scale = 0;
  std::optional<int> Quality;  // JPEG: the quality of the last picture sent
  int MaxFPS = 0;
  double FPS = 0;
  std::int64_t Bitrate = 0;
  std::int64_t SentBps = 0;
  std::optional<std::int64_t> RTTMs;
  std::optional<double> Loss;
  std::optional<bool> Relay;
  bool Sharp = false;
  std::optional<double> CPU;
  friend bool operator==(const StreamReport&, const StreamReport&) = default;
};

// {"t":"stream","preset":...}; a report of a missing streamer is {"t":"stream"}.
void WriteStreamReport(contract::Writer& w, const StreamReport& r, bool onlyType = false);
std::string StreamReportJSON(const StreamReport& r, bool onlyType = false);

// A handle: copies share one streamer, and a default-made handle is a missing
// streamer on which every operation does nothing (Encode fails with "no
// streamer"). Thread-safe: Encode, Refresh, Keyframe, Late and Close drive the
// encoder one at a time; the other operations only wait for short steps of
// theirs, never for an encoder being made or encoding, so a viewer's link
// report is not held up by another viewer's key picture.
class Streamer {
 public:
  Streamer() = default;

  explicit operator bool() const { return s_ != nullptr; }

  // False for an unknown preset or the current one.
  bool SetPreset(std::string_view preset);
  std::string Codec() const;
  void Feedback(std::string_view participant, screen::Feedback f);
  void Forget(std::string_view participant);
  void NoteCPU(double share);
  Pacing Pace() const;
  // One captured picture; the error comes with the size that was to be encoded.
  std::pair<Encoded, base::Error> Encode(const Frame& frame, bool key);
  // The sharp re-encodes of a still picture, usually none; with an error, the
  // pictures made before it.
  std::pair<std::vector<Encoded>, base::Error> Refresh();
  // A key picture of the last picture, or an empty Encoded.
  std::pair<Encoded, base::Error> Keyframe();
  // Whether the encoder that made the last picture was let go of after a
  // failure (a hardware one's, on a still screen) since the last call: no key
  // picture of it can be made until the next picture comes, whole, and makes a
  // new encoder.
  bool TakePictureLost();
  // What the encoder put out after the call that fed it had returned, usually
  // nothing: for the idle passes of a still screen.
  std::pair<std::vector<Encoded>, base::Error> Late();
  StreamReport Report() const;
  std::string ReportJSON() const;
  // Closes the encoder; a later Encode makes a new one.
  void Close();
  // The largest JPEG picture every viewer can take in one message (0: no
  // limit). A larger one is encoded again at lower qualities, then smaller
  // scales, until it fits; a sharp refresh that cannot fit is not made.
  void SetPictureLimit(std::size_t bytes);

 private:
  friend Streamer NewStreamer(StreamConfig cfg);
  struct state;
  std::shared_ptr<state> s_;
};

Streamer NewStreamer(StreamConfig cfg);

// The rate to set on an encoder made for encFPS pictures a second that last took
// encRate (0: none yet): the decision's rate scaled to the real picture rate, at
// most twice the preset's maximum; nothing when it moved by less than 5 %.
std::optional<std::int64_t> streamBitrate(const Decision& dec, int encFPS, std::int64_t encRate,
                                          std::int64_t maxBitrate);

}  // namespace fernlight::screen
