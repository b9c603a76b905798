#include "internal/screen/preset.h"

#include <algorithm>
#include <chrono>

namespace fernlight::screen {

using namespace std::chrono_literals;

namespace {

const std::vector<Profile>& profiles() {
  static const std::vector<Profile> table = {
      {.Preset = std::string(kPresetSpeed),
       .Ladder = {{1, 60}, {1, 30}, {0.75, 30}, {0.5, 30}, {0.5, 20}, {0.5, 15}, {0.5, 10}, {0.5, 5}},
       .BitsPerPixel = 0.05,
       .MaxBitrate = 10'000'000,
       .JPEGQuality = 45,
       .RefreshAfter = 1s,
       .RefreshFrames = 2,
       .QualityVsSpeed = 0},
      {.Preset = std::string(kPresetBalanced),
       .Ladder = {{1, 60}, {1, 30}, {1, 20}, {0.75, 20}, {0.75, 15}, {0.5, 15}, {0.5, 10}, {0.5, 5}},
       .BitsPerPixel = 0.07,
       .MaxBitrate = 16'000'000,
       .JPEGQuality = 60,
       .RefreshAfter = 600ms,
       .RefreshFrames = 3,
       .QualityVsSpeed = 33},
      {.Preset = std::string(kPresetQuality),
       .Ladder = {{1, 30}, {1, 20}, {1, 15}, {1, 10}, {1, 5}, {0.75, 5}, {0.5, 5}},
       .BitsPerPixel = 0.10,
       .MaxBitrate = 24'000'000,
       .JPEGQuality = 80,
       .RefreshAfter = 400ms,
       .RefreshFrames = 4,
       .QualityVsSpeed = 66},
  };
  return table;
}

Level capped(Level l, int fpsCap) {
  if (fpsCap > 0 && l.FPS > fpsCap) l.FPS = fpsCap;
  return l;
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::int64_t Profile::Need(const Level& level, int width, int height) const {
  const double v = static_cast<double>(width) * height * level.Scale * level.Scale * level.FPS * BitsPerPixel;
  return static_cast<std::int64_t>(v);
}

std::pair<Preset, bool> ParsePreset(std::string_view text) {
  if (text == kPresetSpeed || text == kPresetBalanced || text == kPresetQuality) return {Preset(text), true};
  return {Preset(kPresetBalanced), false};
}

const Profile& ProfileOf(std::string_view preset) {
  for (const Profile& p : profiles()) {
    if (p.Preset == preset) return p;
  }
  return profiles()[1];
}

std::int64_t clampRate(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

RateController NewRateController(std::int64_t start, std::int64_t max) {
  RateController c;
  c.Min = RateController::kMin;
  c.Max = std::max(max, c.Min);
  c.avail_ = clampRate(start, c.Min, c.Max);
  return c;
}

void RateController::SetMax(std::int64_t max) {
  Max = std::max(max, Min);
  avail_ = clampRate(avail_, Min, Max);
}

void RateController::cut(std::int64_t v, base::MonoTime at) {
  v = clampRate(v, Min, Max);
  if (v >= avail_) return;
  lastHigh_ = std::max(lastHigh_, avail_);
  avail_ = v;
  lastCut_ = at;
  good_ = {};
}

std::int64_t RateController::Update(const Feedback& f, std::int64_t /*sent*/) {
  base::Duration dt = last_ == base::MonoTime{} ? base::Duration(1s) : f.At - last_;
  dt = std::clamp<base::Duration>(dt, 200ms, 3s);
  last_ = f.At;

  if (f.RTT > base::Duration::zero()) {
    if (baseRTT_ == base::Duration::zero() || baseRTT_ > f.RTT) {
      baseRTT_ = f.RTT;
    } else {
      baseRTT_ += (f.RTT - baseRTT_) / 50;
    }
  }

  // The estimate is the link's as its sender sees it, and it is trusted whatever
  // the stream sends and whatever else the report says: a screen's stream is
  // nearly always short of its rate (a still or slowly changing screen), and
  // ignoring the estimate then let the rate climb far past the link; and the
  // loss and round-trip rules below move in steps of a second, where the
  // estimate has already found the link's rate. What may be believed of a link
  // that was hardly used is the estimator's to judge (it does not climb past a
  // small multiple of what was seen to arrive), not this controller's.
  auto toEstimate = [&] {
    if (f.Estimate > 0) cut(f.Estimate, f.At);
    return avail_;
  };
  if (f.Loss >= 0.10) {
    cut(static_cast<std::int64_t>(static_cast<double>(avail_) * std::max(0.5, 1 - f.Loss * 0.5)), f.At);
    return toEstimate();
  }
  if (f.Loss >= 0.02) {
    good_ = {};
    return toEstimate();
  }
  if (f.RTT > base::Duration::zero() && baseRTT_ > base::Duration::zero() && f.RTT > 2 * baseRTT_ + 80ms) {
    if (f.At - lastCut_ < 1s) {
      good_ = {};
    } else {
      cut(avail_ * 85 / 100, f.At);
    }
    return toEstimate();
  }
  if (f.Estimate > 0 && f.Estimate < avail_) return toEstimate();

  if (good_ == base::MonoTime{}) good_ = f.At;
  std::int64_t target = static_cast<std::int64_t>((1 + 0.15 * seconds(dt)) * static_cast<double>(avail_));
  if (lastHigh_ > 0 && f.At - good_ >= 2s) {
    target = std::max(target, lastHigh_ * 9 / 10);
    lastHigh_ = 0;
  }
  if (f.Estimate > 0) target = std::min(target, f.Estimate);
  avail_ = clampRate(target, Min, Max);
  return avail_;
}

Decision Ladder::Choose(int width, int height, std::int64_t available, int fpsCap, base::MonoTime now,
                        const Profile& profile) {
  const base::Duration up = UpAfter > base::Duration::zero() ? UpAfter : base::Duration(3s);
  const int n = static_cast<int>(profile.Ladder.size());
  auto need = [&](int i) { return profile.Need(capped(profile.Ladder[i], fpsCap), width, height); };

  int target = n - 1;
  for (int i = 0; i < n; ++i) {
    if (need(i) <= available) {
      target = i;
      break;
    }
  }
  if (!set_) {
    cur_ = target;
    set_ = true;
    changed_ = now;
  } else if (cur_ >= n || cur_ < 0) {
    cur_ = n - 1;
    changed_ = now;
  }

  if (target < cur_) {
    if (now - changed_ >= up) {
      for (int i = target; i < cur_; ++i) {
        if (static_cast<double>(need(i)) <= 0.8 * static_cast<double>(available)) {
          cur_ = i;
          changed_ = now;
          break;
        }
      }
    }
  } else if (target > cur_) {
    if (static_cast<double>(need(cur_)) > 1.15 * static_cast<double>(available)) {
      cur_ = target;
      changed_ = now;
    }
  }

  const Level l = capped(profile.Ladder[cur_], fpsCap);
  return {.Level = cur_, .Scale = l.Scale, .FPS = l.FPS, .Bitrate = std::min(available, profile.MaxBitrate), .At = now};
}

std::pair<int, int> ScaledSize(int width, int height, double scale) {
  if (scale >= 1 || scale <= 0) return {width, height};
  auto side = [scale](int v) {
    int n = static_cast<int>(static_cast<double>(v) * scale + 0.5);
    if (n < 64) n = std::min(v, 64);
    if (n < 2) n = 2;
    if (n % 2 != 0) ++n;
    return n;
  };
  return {side(width), side(height)};
}

std::int64_t initialBitrate(int srcW, int srcH, const Profile& profile) {
  int w = srcW, h = srcH;
  if (w == 0 || h == 0) {
    w = 1920;
    h = 1080;
  }
  return clampRate(profile.Need({1, 30}, w, h), 2'000'000, profile.MaxBitrate);
}

std::int64_t available(const viewerRates& viewers, base::MonoTime now, std::int64_t initial) {
  bool any = false;
  std::int64_t lowest = 0;
  for (const auto& [id, v] : viewers) {
    if (now - v.last.At > kViewerFresh) continue;
    const std::int64_t a = v.ctl.Available();
    if (!any || a < lowest) lowest = a;
    any = true;
  }
  return any ? lowest : initial;
}

std::int64_t sentBps(std::vector<sentAt>& sent, base::MonoTime now) {
  const base::MonoTime from = now - kSentWindow;
  std::erase_if(sent, [from](const sentAt& s) { return !(s.at > from); });
  std::int64_t sum = 0;
  for (const sentAt& s : sent) sum += s.bytes;
  return sum * 8 / 2;
}

double sentFPS(const std::vector<sentAt>& sent, base::MonoTime now) {
  const base::MonoTime from = now - kSentWindow;
  std::int64_t n = 0;
  for (const sentAt& s : sent) {
    if (s.at > from) ++n;
  }
  return static_cast<double>(n) * 0.5;
}

}  // namespace fernlight::screen
