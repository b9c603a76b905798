// Stream presets, per-viewer rate control and the level ladder: which size, frame
// rate and bit rate the one shared stream runs at. Pure computation on numbers
// and times; the Streamer owns all of it and calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"

namespace fernlight::screen {

// "speed", "balanced" or "quality".
using Preset = std::string;

inline constexpr std::string_view kPresetSpeed = "speed";
inline constexpr std::string_view kPresetBalanced = "balanced";
inline constexpr std::string_view kPresetQuality = "quality";

struct Level {
  double Scale = 1;  // fraction of the source width and height, 0 < Scale <= 1
  int FPS = 0;
  friend bool operator==(const Level&, const Level&) = default;
};

struct Profile {
  screen::Preset Preset;
  std::vector<Level> Ladder;  // most demanding first; never empty
  double BitsPerPixel = 0;    // per pixel per picture
  std::int64_t MaxBitrate = 0;
  int JPEGQuality = 0;
  base::Duration RefreshAfter{};  // stillness before sharper re-encodes
  int RefreshFrames = 0;          // sharper H.264 re-encodes in one refresh
  int QualityVsSpeed = 0;         // 0 fastest, 100 best quality

  // Bits per second that level needs for a width x height source; the level's
  // frame rate is expected to be capped already.
  std::int64_t Need(const Level& level, int width, int height) const;
};

// The preset itself and true for a known name (exact, case matters); otherwise
// "balanced" and false.
std::pair<Preset, bool> ParsePreset(std::string_view text);
// The profile of a preset; "balanced" for one not in the table.
const Profile& ProfileOf(std::string_view preset);

// lo when v < lo, else hi when v > hi, else v: the lower bound wins.
std::int64_t clampRate(std::int64_t v, std::int64_t lo, std::int64_t hi);

// One viewer's link figures.
struct Feedback {
  base::MonoTime At{};        // when taken; the zero time means "now"
  std::int64_t Estimate = 0;  // receive-side bandwidth estimate, 0 when unknown
  double Loss = -1;           // fraction lost; negative while none was reported
  base::Duration RTT{};       // 0 when unknown
  bool Relay = false;         // only reported, not used for rate control
};

// The estimate of a link known to be full that carried nothing (a JPEG
// viewer's channel that acknowledged nothing while it had work): it holds the
// stream at the ladder's last level, but it is no rate, and the stream report
// gives none for it.
inline constexpr std::int64_t kNothingCarried = 1;

// Turns one viewer's feedback into the rate available to it.
class RateController {
 public:
  static constexpr std::int64_t kMin = 150'000;

  std::int64_t Min = kMin;
  std::int64_t Max = kMin;

  // Gives the new available rate. sent is the bit rate the stream actually
  // used over the last 2 s; an estimate counts whatever it is, since the
  // estimator itself keeps from climbing on a link that was hardly used.
  std::int64_t Update(const Feedback& f, std::int64_t sent);
  std::int64_t Available() const { return avail_; }
  void SetMax(std::int64_t max);

 private:
  friend RateController NewRateController(std::int64_t start, std::int64_t max);
  void cut(std::int64_t v, base::MonoTime at);

  std::int64_t avail_ = kMin;
  std::int64_t lastHigh_ = 0;  // the rate before the latest cuts; 0 when none pending
  base::MonoTime good_{};      // start of the current stretch of good reports
  base::Duration baseRTT_{};
  base::MonoTime lastCut_{};
  base::MonoTime last_{};
};

RateController NewRateController(std::int64_t start, std::int64_t max);

// What the ladder picked.
struct Decision {
  int Level = 0;
  double Scale = 1;
  int FPS = 0;
  std::int64_t Bitrate = 0;
  base::MonoTime At{};
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Picks the level that fits the available rate, with hysteresis: down at once
// when the current level runs more than 15 % over, up only after UpAfter and
// with 20 % headroom.
class Ladder {
 public:
  base::Duration UpAfter{};  // 0 or less: 3 s

  // width and height are the source's before scaling; fpsCap <= 0: no cap.
  Decision Choose(int width, int height, std::int64_t available, int fpsCap, base::MonoTime now,
                  const Profile& profile);
  void Reset() { set_ = false; }

 private:
  int cur_ = 0;
  bool set_ = false;
  base::MonoTime changed_{};
};

// The picture size a level's scale asks for: never below 64 on a side (a
// smaller side keeps its size), even sides.
std::pair<int, int> ScaledSize(int width, int height, double scale);

// The Streamer's view of its viewers and of what it sent.
struct viewerRate {
  RateController ctl;
  Feedback last;
};
using viewerRates = std::map<std::string, viewerRate, std::less<>>;

struct sentAt {
  base::MonoTime at;
  std::int64_t bytes = 0;
};

// How long a viewer's last report keeps it in the rate calculation, and the
// window of the sent-rate figures.
inline constexpr base::Duration kViewerFresh = std::chrono::seconds(5);
inline constexpr base::Duration kSentWindow = std::chrono::seconds(2);

// The need of full size at 30 pictures per second for the last source size
// (1920 x 1080 while unknown), within [2,000,000, MaxBitrate].
std::int64_t initialBitrate(int srcW, int srcH, const Profile& profile);
// The lowest rate among viewers heard within 5 s of now; initial when none.
std::int64_t available(const viewerRates& viewers, base::MonoTime now, std::int64_t initial);
// Prunes records not after now - 2 s and gives the bits per second they carry.
std::int64_t sentBps(std::vector<sentAt>& sent, base::MonoTime now);
// Pictures per second over the last 2 s, without pruning.
double sentFPS(const std::vector<sentAt>& sent, base::MonoTime now);

}  // namespace fernlight::screen
