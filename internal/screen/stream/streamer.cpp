#include "internal/screen/stream/streamer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "internal/screen/pixels/row_pool.h"
#include "internal/screen/pixels/scale.h"

namespace fernlight::screen {

namespace {

constexpr std::string_view kH264 = "h264";
constexpr std::string_view kJPEG = "jpeg";
constexpr int kSharpJPEGQuality = 88;
constexpr int kSilentLimit = 8;
// A JPEG picture over the viewers' message limit is made again at these
// qualities, then at these scales with the last quality, until it fits. Once a
// picture needed that, the next ones start where it fitted, and every second
// the preset's own quality and the whole size are tried again.
constexpr int kFitQualities[] = {75, 60, 45, 30};
constexpr double kFitScales[] = {0.75, 0.5, 0.35, 0.25};
constexpr base::Duration kFitHold = std::chrono::seconds(1);

// How much each JPEG picture's bits per pixel moves the running figure that
// the level's need is reckoned with.
constexpr double kJPEGBitsWeight = 0.3;

// The most of the link's estimate one H.264 key picture may take. Nothing
// paces the packets of a picture, so a key picture goes as one burst: one that
// takes longer than this holds every picture behind it by as much, and
// overflows a short queue at the bottleneck (a 50-packet one is a fifth of a
// second at 3 Mbit/s), so that it is lost in part and asked for again. A key
// picture that comes out larger is made again at a rate that fits.
constexpr base::Duration kKeyPictureTime = std::chrono::milliseconds(200);
// A key picture made again to fit aims this far below its budget, since a rate
// is only roughly what an encoder makes.
constexpr double kKeyFitMargin = 0.85;
// The share of an H.264 viewer's estimate that the encoder's pictures may take:
// the rest is for the packets' headers (RTP, SRTP, UDP and IP come to about 5%
// of a full packet), the resends of what was lost, and the tenth or so by which
// an estimate climbs past the link before the delay shows it.
constexpr double kH264LinkShare = 0.85;

const base::Error errNoStreamer = base::NewError("no streamer");
const base::Error errNoEncoder = base::NewError("the encoder factory gave no encoder");

// Bytes a key picture may have on a link of this estimate; 0: no limit known.
std::size_t keyPictureBudget(std::int64_t estimate) {
  if (estimate <= 0) return 0;
  return static_cast<std::size_t>(double(estimate) / 8 * std::chrono::duration<double>(kKeyPictureTime).count());
}

double round2(double v) { return static_cast<double>(static_cast<std::int64_t>(v * 100 + 0.5)) / 100; }

}  // namespace

// Two locks, so that the encoder's slow moments (a hardware encoder's self test
// while it is made, an asynchronous one feeding pictures until its first key
// frame) never hold up the viewers' link reports, reports and preset changes:
// use serialises the operations that drive the encoder and guards what only
// they touch; mu guards the stream's figures and is held only for short steps,
// never while the encoder or the factory runs. use is taken before mu, and
// both before the hardware set-aside's lock.
struct Streamer::state {
  StreamConfig cfg;

  std::mutex use;
  // Under use:
  std::unique_ptr<Encoder> enc;
  int madeW = 0, madeH = 0;  // the size enc was made for
  int encFPS = 0;
  std::int64_t encRate = 0;
  int encQuality = 0;
  std::string setAsideKey;
  int silent = 0;
  std::optional<resampler> rs;
  std::vector<std::uint8_t> scaled;
  int scaledW = 0, scaledH = 0;
  bool scaledOK = false;
  Frame scaledFrame;
  RowPool pool;
  // H.264: bytes of the last key picture per bit a second of the rate it was
  // made at (0: none yet), from which the rate for the next one is reckoned.
  double keyBytesPerRate = 0;
  // Where the last JPEG picture that did not fit at first was made to fit
  // (fitQuality 0: at the preset's quality), and since when pictures start there.
  int fitQuality = 0;
  double fitScale = 1;
  std::optional<base::MonoTime> fitSince;

  mutable std::mutex mu;
  // Under mu:
  Profile profile;
  bool retune = false;  // the preset changed and the encoder was not tuned yet
  Ladder ladder;
  Decision dec;
  viewerRates viewers;
  int encW = 0, encH = 0;
  std::string codec, name;
  bool hardware = false;
  bool noHardware = false;
  // The encoder that made the last picture was let go of after a failure:
  // only a new picture, whole, brings a key picture again.
  bool lost = false;
  int srcW = 0, srcH = 0;
  base::MonoTime lastPicture{};
  bool sharp = false;
  std::vector<sentAt> sent;
  double cpu = 0;
  std::size_t pictureLimit = 0;
  int sentQuality = 0;  // JPEG: of the last picture sent
  double sentScale = 1;
  // JPEG: bits per pixel of the pictures made lately; whether a viewer's
  // drain holds the level down now.
  double jpegBits = 0;
  bool jpegLimited = false;
  // JPEG at the ladder's last level with a viewer's drain below its need: the
  // bytes a picture may have so that the level's frame rate fits the drain
  // (0: no such bound). Such pictures come at lower qualities, as those over
  // the message limit do, but never smaller for it.
  std::size_t jpegBudget = 0;

  // With mu held.
  int fpsCap() const { return hardware ? cfg.HardwareMaxFPS : cfg.MaxFPS; }
  std::int64_t availableAt(base::MonoTime now) const {
    return available(viewers, now, initialBitrate(srcW, srcH, profile));
  }
  void choose(const Frame& f, base::MonoTime now) {
    dec = ladder.Choose(f.Width, f.Height, availableAt(now), fpsCap(), now, profile);
  }
  // JPEG: the level whose pictures, at the size they have come out lately, fit
  // the slowest viewer's measured drain, as it came (a JPEG viewer's estimate
  // is what its channel was seen to carry, full or not: a rate controller
  // that climbs while the link has room would, in a few seconds, take the
  // stream to a level the link cannot carry). So a level goes up only when
  // the drain has room for its pictures, and comes down as soon as it does
  // not. No viewer with a drain, no limit.
  void chooseJPEG(const Frame& f, base::MonoTime now) {
    std::int64_t avail = std::numeric_limits<std::int64_t>::max();
    for (const auto& [id, v] : viewers) {
      if (now - v.last.At > kViewerFresh || v.last.Estimate <= 0) continue;
      avail = std::min(avail, v.last.Estimate);
    }
    jpegLimited = avail < profile.MaxBitrate && jpegBits > 0;
    if (!jpegLimited) avail = std::numeric_limits<std::int64_t>::max() / 4;
    Profile p = profile;
    if (jpegBits > 0) p.BitsPerPixel = jpegBits;
    dec = ladder.Choose(f.Width, f.Height, avail, fpsCap(), now, p);
    const bool last = dec.Level + 1 == static_cast<int>(p.Ladder.size());
    jpegBudget = 0;
    if (jpegLimited && last && dec.FPS > 0 &&
        double(p.Need(Level{dec.Scale, dec.FPS}, f.Width, f.Height)) > double(avail)) {
      jpegBudget = static_cast<std::size_t>(avail / 8 / dec.FPS);
    }
  }
  void noteSent(base::MonoTime at, const std::vector<std::uint8_t>& data) {
    sent.push_back({at, static_cast<std::int64_t>(data.size())});
  }
  // The lowest link estimate among the viewers heard within 5 s (bits a
  // second); 0 when none has one.
  std::int64_t linkEstimate(base::MonoTime now) const {
    std::int64_t lowest = 0;
    for (const auto& [id, v] : viewers) {
      if (now - v.last.At > kViewerFresh || v.last.Estimate <= 0) continue;
      if (lowest == 0 || v.last.Estimate < lowest) lowest = v.last.Estimate;
    }
    return lowest;
  }
  // H.264 between pictures: the decision's rate follows the viewers' latest
  // reports, so that a key picture or a refresh of a still screen is made at
  // the rate the link has now, not the one of the last live picture.
  void followRate(base::MonoTime now) {
    if (codec == kH264 && dec.FPS > 0) dec.Bitrate = std::min(availableAt(now), profile.MaxBitrate);
  }

  // With use held (they take mu themselves where they need it).
  const Frame& scale(const Frame& f, double s);
  base::Error ensureEncoder(int w, int h, Encoded& out);
  void tune();
  void applyRetune();
  void dropHardware();
  // dropHardware when the encoder is a hardware one: as after a failed picture,
  // the next picture makes another encoder.
  void dropIfHardware();
  // JPEG, over limit: the kept picture again at qualities below from until it
  // fits; out holds the last try, the result its quality (0: none fitted).
  int shrinkQuality(EncodeOutput& out, int from, std::size_t limit);
  // H.264: the rate at which a key picture fits budget bytes, as the last key
  // picture's size says; encRate when it fits at that or nothing is known.
  std::int64_t keyRate(std::size_t budget) const;
  // H.264: a key picture made at rate that came out over budget is made again
  // at a rate that fits; the encoder's rate is encRate again after it.
  void fitKey(EncodeOutput& out, std::int64_t rate, std::size_t budget);
  // The encoder back at encRate after a picture made at rate.
  void restoreRate(std::int64_t rate);
  void closeEncoder() {
    if (enc) enc->Close();
    enc.reset();
  }

  // use, held for one operation that drives the encoder; a preset chosen
  // meanwhile reaches the encoder before use is let go.
  struct driving {
    explicit driving(state& st) : s(st), held(st.use) {}
    ~driving() { s.applyRetune(); }
    state& s;
    std::lock_guard<std::mutex> held;
  };
};

Streamer NewStreamer(StreamConfig cfg) {
  if (!cfg.Now) cfg.Now = [clock = base::RealClock()] { return clock->Monotonic(); };
  if (cfg.MaxFPS <= 0) cfg.MaxFPS = 30;
  if (cfg.HardwareMaxFPS <= 0) cfg.HardwareMaxFPS = 60;
  Streamer s;
  s.s_ = std::make_shared<Streamer::state>();
  s.s_->profile = ProfileOf(ParsePreset(cfg.Preset).first);
  s.s_->cfg = std::move(cfg);
  return s;
}

const Frame& Streamer::state::scale(const Frame& f, double s) {
  const auto [dw, dh] = ScaledSize(f.Width, f.Height, s);
  if (dw == f.Width && dh == f.Height) {
    scaledOK = false;
    return f;
  }
  if (!rs || rs->w != f.Width || rs->h != f.Height || rs->dw != dw || rs->dh != dh) {
    rs = newResampler(f.Width, f.Height, dw, dh);
    scaled.assign(static_cast<std::size_t>(dw) * dh * 4, 0);
    scaledW = dw;
    scaledH = dh;
    scaledOK = false;
  }
  const RowRange rows = changedRows(f, !scaledOK);
  rs->scale(scaled, f.BGRA, f.Stride, rows.Lo, rows.Hi, &pool);
  scaledOK = true;
  scaledFrame = Frame{};
  scaledFrame.Monitor = f.Monitor;
  scaledFrame.Width = dw;
  scaledFrame.Height = dh;
  scaledFrame.Stride = dw * 4;
  scaledFrame.BGRA = scaled;
  scaledFrame.Full = true;
  scaledFrame.Pointer = f.Pointer;
  return scaledFrame;
}

base::Error Streamer::state::ensureEncoder(int w, int h, Encoded& out) {
  if (enc && madeW == w && madeH == h) return {};
  closeEncoder();
  EncoderRequest req{.Width = w, .Height = h, .FPS = cfg.MaxFPS};
  {
    std::lock_guard lock(mu);
    req.Bitrate = availableAt(cfg.Now());
    req.Preset = profile.Preset;
    req.NoHardware = noHardware;
  }
  auto made = cfg.NewEncoder ? cfg.NewEncoder(req) : base::Fail(errNoEncoder);
  if (!made) return made.error();
  if (!*made) return errNoEncoder;
  enc = std::move(*made);
  madeW = w;
  madeH = h;
  encFPS = cfg.MaxFPS;
  encRate = 0;
  encQuality = 0;
  const std::string encCodec = enc->Codec();
  std::string encName = encCodec;
  bool encHardware = false;
  if (auto* info = dynamic_cast<EncoderInfo*>(enc.get())) {
    encName = info->Name();
    encHardware = info->Hardware();
  }
  setAsideKey = encName;
  if (auto* id = dynamic_cast<HardwareIdentity*>(enc.get())) setAsideKey = id->SetAsideKey();
  Profile p;
  {
    std::lock_guard lock(mu);
    encW = w;
    encH = h;
    codec = encCodec;
    name = encName;
    hardware = encHardware;
    lost = false;
    retune = false;
    p = profile;
  }
  if (auto* t = dynamic_cast<PresetTuner*>(enc.get())) t->TunePreset(p);
  out.Created = true;
  return {};
}

void Streamer::state::tune() {
  applyRetune();
  Decision d;
  Profile p;
  std::string c;
  {
    std::lock_guard lock(mu);
    d = dec;
    p = profile;
    c = codec;
  }
  if (auto* q = dynamic_cast<QualitySetter*>(enc.get()); q && c == kJPEG) {
    if (encQuality != p.JPEGQuality) {
      q->SetQuality(p.JPEGQuality);
      encQuality = p.JPEGQuality;
    }
    return;
  }
  auto* b = dynamic_cast<BitrateSetter*>(enc.get());
  if (!b) return;
  if (auto target = streamBitrate(d, encFPS, encRate, p.MaxBitrate)) {
    if (b->SetBitrate(*target)) encRate = *target;
  }
}

void Streamer::state::applyRetune() {
  Profile p;
  {
    std::lock_guard lock(mu);
    if (!retune) return;
    retune = false;
    p = profile;
  }
  if (auto* t = dynamic_cast<PresetTuner*>(enc.get())) t->TunePreset(p);
}

std::optional<std::int64_t> streamBitrate(const Decision& dec, int encFPS, std::int64_t encRate,
                                          std::int64_t maxBitrate) {
  if (dec.Bitrate <= 0 || dec.FPS <= 0) return std::nullopt;
  const std::int64_t target = std::min(dec.Bitrate * encFPS / dec.FPS, 2 * maxBitrate);
  if (encRate != 0 && 20 * std::llabs(target - encRate) < encRate) return std::nullopt;
  return target;
}

void Streamer::state::dropHardware() {
  bool wasHardware;
  {
    std::lock_guard lock(mu);
    wasHardware = hardware;
    hardware = false;
    noHardware = true;
    lost = lastPicture != base::MonoTime{};
  }
  if (wasHardware && !setAsideKey.empty()) MarkHardwareFailed(setAsideKey);
  closeEncoder();
  silent = 0;
}

void Streamer::state::dropIfHardware() {
  bool wasHardware;
  {
    std::lock_guard lock(mu);
    wasHardware = hardware;
  }
  if (wasHardware) dropHardware();
}

int Streamer::state::shrinkQuality(EncodeOutput& out, int from, std::size_t limit) {
  auto* q = dynamic_cast<QualitySetter*>(enc.get());
  auto* rep = dynamic_cast<Repeater*>(enc.get());
  if (!q || !rep) return 0;
  int fitted = 0;
  for (int quality : kFitQualities) {
    if (quality >= from) continue;
    q->SetQuality(quality);
    auto res = rep->EncodeLast();
    if (!res || res->Data.empty()) break;
    out = std::move(*res);
    if (out.Data.size() <= limit) {
      fitted = quality;
      break;
    }
  }
  q->SetQuality(encQuality);
  return fitted;
}

std::int64_t Streamer::state::keyRate(std::size_t budget) const {
  if (budget == 0 || encRate <= 0 || keyBytesPerRate <= 0) return encRate;
  const double predicted = keyBytesPerRate * static_cast<double>(encRate);
  if (predicted <= static_cast<double>(budget)) return encRate;
  return std::max<std::int64_t>(
      RateController::kMin, static_cast<std::int64_t>(kKeyFitMargin * static_cast<double>(budget) / keyBytesPerRate));
}

void Streamer::state::fitKey(EncodeOutput& out, std::int64_t rate, std::size_t budget) {
  auto* b = dynamic_cast<BitrateSetter*>(enc.get());
  auto* kr = dynamic_cast<KeyRepeater*>(enc.get());
  if (out.Key && !out.Data.empty() && rate > 0) keyBytesPerRate = double(out.Data.size()) / double(rate);
  if (b && kr && budget > 0 && out.Key && out.Data.size() > budget && rate > RateController::kMin) {
    // Once: the picture at the rate its size says fits, and the smaller of the
    // two goes.
    const auto lower = std::max<std::int64_t>(
        RateController::kMin,
        static_cast<std::int64_t>(kKeyFitMargin * double(rate) * double(budget) / double(out.Data.size())));
    if (b->SetBitrate(lower)) {
      rate = lower;
      auto again = kr->EncodeLastKey();
      if (again && again->Key && !again->Data.empty()) {
        keyBytesPerRate = double(again->Data.size()) / double(lower);
        if (again->Data.size() < out.Data.size()) out = std::move(*again);
      }
    }
  }
  restoreRate(rate);
}

void Streamer::state::restoreRate(std::int64_t rate) {
  auto* b = dynamic_cast<BitrateSetter*>(enc.get());
  if (b && rate != encRate && encRate > 0) b->SetBitrate(encRate);
}

void Streamer::SetPictureLimit(std::size_t bytes) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->pictureLimit = bytes;
}

bool Streamer::SetPreset(std::string_view preset) {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    auto [p, known] = ParsePreset(preset);
    if (!known || p == s_->profile.Preset) return false;
    s_->profile = ProfileOf(p);
    s_->ladder.Reset();
    for (auto& [id, v] : s_->viewers) v.ctl.SetMax(s_->profile.MaxBitrate);
    s_->sharp = false;
    s_->retune = true;
  }
  // The encoder is tuned now when nobody drives it, else before its next picture.
  if (s_->use.try_lock()) {
    std::lock_guard use(s_->use, std::adopt_lock);
    s_->applyRetune();
  }
  return true;
}

std::string Streamer::Codec() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->codec;
}

bool Streamer::TakePictureLost() {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return std::exchange(s_->lost, false);
}

void Streamer::Feedback(std::string_view participant, screen::Feedback f) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (f.At == base::MonoTime{}) f.At = s_->cfg.Now();
  auto it = s_->viewers.find(participant);
  if (it == s_->viewers.end()) {
    viewerRate v{NewRateController(initialBitrate(s_->srcW, s_->srcH, s_->profile), s_->profile.MaxBitrate), {}};
    it = s_->viewers.emplace(std::string(participant), std::move(v)).first;
  }
  screen::Feedback rated = f;
  if (s_->codec != kJPEG && f.Estimate > 0) {
    rated.Estimate = std::max<std::int64_t>(1, static_cast<std::int64_t>(kH264LinkShare * double(f.Estimate)));
  }
  it->second.ctl.Update(rated, sentBps(s_->sent, f.At));
  it->second.last = f;
}

void Streamer::Forget(std::string_view participant) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (auto it = s_->viewers.find(participant); it != s_->viewers.end()) s_->viewers.erase(it);
}

void Streamer::NoteCPU(double share) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->cpu = share;
}

Pacing Streamer::Pace() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  Pacing p;
  p.CPUBudget = s_->hardware ? s_->cfg.CPUBudgetHardware : s_->cfg.CPUBudgetSoftware;
  if (s_->codec == kH264 || (s_->codec == kJPEG && s_->dec.FPS > 0)) {
    p.FPS = s_->dec.FPS > 0 ? s_->dec.FPS : s_->fpsCap();
  } else {
    p.FPS = s_->cfg.MaxFPS;
  }
  return p;
}

std::pair<Encoded, base::Error> Streamer::Encode(const Frame& frame, bool key) {
  if (!s_) return {Encoded{}, errNoStreamer};
  state& s = *s_;
  state::driving use(s);
  const base::MonoTime now = s.cfg.Now();
  double scale = 1;
  std::size_t limit = 0, msgLimit = 0;  // the bound of a picture's bytes; the viewers' message limit
  bool knownJPEG = false;
  double levelScale = 1;
  std::int64_t estimate = 0;
  {
    std::lock_guard lock(s.mu);
    estimate = s.linkEstimate(now);
    if (frame.Width != s.srcW || frame.Height != s.srcH) {
      s.srcW = frame.Width;
      s.srcH = frame.Height;
      s.scaledOK = false;
    }
    if (s.codec == kH264 || s.codec.empty()) {
      s.choose(frame, now);
      if (s.codec == kH264) scale = s.dec.Scale;
    } else if (s.codec == kJPEG) {
      s.chooseJPEG(frame, now);
      levelScale = s.dec.Scale;
    }
    knownJPEG = s.codec == kJPEG;
    limit = msgLimit = s.pictureLimit;
    if (knownJPEG && s.jpegBudget > 0 && (limit == 0 || s.jpegBudget < limit)) limit = s.jpegBudget;
  }
  // A JPEG picture starts where the last one was made to fit, for a while.
  const bool sticky = knownJPEG && limit > 0 && s.fitSince && now - *s.fitSince < kFitHold;
  if (!sticky) {
    s.fitSince.reset();
    s.fitQuality = 0;
    s.fitScale = 1;
  }
  if (knownJPEG) scale = std::min(s.fitScale, levelScale);
  const Frame& pic = s.scale(frame, scale);
  Encoded out;
  out.Width = pic.Width;
  out.Height = pic.Height;
  // A JPEG encoder takes any size: a picture made smaller to fit keeps it.
  if (base::Error err =
          s.ensureEncoder(knownJPEG ? frame.Width : pic.Width, knownJPEG ? frame.Height : pic.Height, out)) {
    return {std::move(out), err};
  }
  const bool jpeg = limit > 0 && s.enc->Codec() == kJPEG;
  if (out.Created) {
    std::lock_guard lock(s.mu);
    if (s.codec == kH264) s.choose(frame, now);
    // The ladder's place so far was reckoned in H.264's bits.
    if (s.codec == kJPEG && !knownJPEG) {
      s.ladder.Reset();
      s.chooseJPEG(frame, now);
    }
    key = true;
  }
  s.tune();
  auto* qs = dynamic_cast<QualitySetter*>(s.enc.get());
  int quality = s.encQuality;
  if (jpeg && qs && s.fitQuality > 0 && s.fitQuality != quality) {
    qs->SetQuality(s.fitQuality);
    quality = s.fitQuality;
  }
  // An H.264 key picture is made at the rate at which it fits the link.
  const bool h264 = s.enc->Codec() == kH264;
  const std::size_t keyBudget = keyPictureBudget(estimate);
  std::int64_t keyRate = s.encRate;
  if (h264 && key && keyBudget > 0) {
    keyRate = s.keyRate(keyBudget);
    if (auto* b = dynamic_cast<BitrateSetter*>(s.enc.get()); b && keyRate != s.encRate && !b->SetBitrate(keyRate)) {
      keyRate = s.encRate;
    }
  }
  auto res = s.enc->Encode(pic, key);
  if (quality != s.encQuality) qs->SetQuality(s.encQuality);
  bool hardware;
  {
    std::lock_guard lock(s.mu);
    hardware = s.hardware;
  }
  if (!res && hardware) {
    s.dropHardware();
    if (base::Error err = s.ensureEncoder(pic.Width, pic.Height, out)) return {std::move(out), err};
    s.tune();
    key = true;
    keyRate = s.encRate;
    res = s.enc->Encode(pic, true);
    hardware = false;
  }
  if (!res) {
    s.restoreRate(keyRate);
    return {std::move(out), res.error()};
  }
  if (h264 && key) s.fitKey(*res, keyRate, keyBudget);
  if (jpeg && qs && res->Data.size() > limit) {
    // Lower qualities of the same picture first, then smaller pictures.
    EncodeOutput o = std::move(*res);
    int tried = quality;
    if (int fitted = s.shrinkQuality(o, quality, limit)) {
      quality = fitted;
    } else {
      for (int q : kFitQualities) tried = std::min(tried, q);
      quality = tried;
      for (double smaller : kFitScales) {
        if (msgLimit == 0 || o.Data.size() <= msgLimit) break;
        if (smaller >= scale) continue;
        const Frame& small = s.scale(frame, smaller);
        qs->SetQuality(quality);
        auto again = s.enc->Encode(small, true);
        qs->SetQuality(s.encQuality);
        if (!again || again->Data.empty()) break;
        o = std::move(*again);
        out.Width = small.Width;
        out.Height = small.Height;
        scale = smaller;
      }
    }
    if (!sticky) s.fitSince = now;
    s.fitQuality = quality;
    s.fitScale = scale;
    res = std::move(o);
  }
  if (!res->Data.empty()) {
    s.silent = 0;
  } else if (hardware) {
    if (++s.silent >= kSilentLimit) s.dropHardware();
  }
  out.Data = std::move(res->Data);
  out.Key = res->Key;
  std::lock_guard lock(s.mu);
  out.Codec = s.codec;
  s.lastPicture = now;
  s.sharp = false;
  if (out.Codec == kJPEG) {
    if (!out.Data.empty() && out.Width > 0 && out.Height > 0) {
      const double bits = double(out.Data.size()) * 8 / (double(out.Width) * double(out.Height));
      s.jpegBits = s.jpegBits > 0 ? (1 - kJPEGBitsWeight) * s.jpegBits + kJPEGBitsWeight * bits : bits;
    }
    s.sentQuality = quality;
    s.sentScale = out.Width == frame.Width ? 1 : scale;
    s.encW = out.Width;
    s.encH = out.Height;
  }
  if (!out.Data.empty()) s.noteSent(now, out.Data);
  return {std::move(out), base::Error{}};
}

std::pair<std::vector<Encoded>, base::Error> Streamer::Refresh() {
  if (!s_) return {};
  state& s = *s_;
  state::driving use(s);
  const base::MonoTime now = s.cfg.Now();
  std::vector<Encoded> list;
  std::string codec;
  int w, h, frames, decFPS;
  std::int64_t estimate;
  {
    std::lock_guard lock(s.mu);
    if (!s.enc || s.sharp || s.lastPicture == base::MonoTime{} || now - s.lastPicture < s.profile.RefreshAfter) {
      return {};
    }
    s.sharp = true;
    codec = s.codec;
    w = s.encW;
    h = s.encH;
    frames = s.profile.RefreshFrames;
    s.followRate(now);
    estimate = s.linkEstimate(now);
    decFPS = s.dec.FPS;
  }
  auto* rep = dynamic_cast<Repeater*>(s.enc.get());
  if (!rep) return {};
  auto add = [&](EncodeOutput o) {
    if (o.Data.empty()) return;
    {
      std::lock_guard lock(s.mu);
      s.noteSent(now, o.Data);
    }
    list.push_back(Encoded{.Data = std::move(o.Data),
                           .Key = o.Key,
                           .Codec = codec,
                           .Width = w,
                           .Height = h,
                           .Created = false,
                           .Refresh = true});
  };
  if (codec == kJPEG) {
    auto* q = dynamic_cast<QualitySetter*>(s.enc.get());
    if (!q || s.encQuality >= kSharpJPEGQuality) return {};
    q->SetQuality(kSharpJPEGQuality);
    auto res = rep->EncodeLast();
    q->SetQuality(s.encQuality);
    if (!res) return {std::vector<Encoded>{}, res.error()};
    int quality = kSharpJPEGQuality;
    std::size_t limit;
    int shown;
    {
      std::lock_guard lock(s.mu);
      limit = s.pictureLimit;
      shown = s.sentQuality;
    }
    if (limit > 0 && res->Data.size() > limit) {
      // Sharper than what the viewers have, or none at all.
      quality = s.shrinkQuality(*res, kSharpJPEGQuality, limit);
      if (quality == 0 || quality <= shown) return {};
    }
    add(std::move(*res));
    std::lock_guard lock(s.mu);
    if (!list.empty()) s.sentQuality = quality;
    return {std::move(list), base::Error{}};
  }
  s.tune();
  // Sharper pictures of a still screen, at three times the rate but never past
  // what the link's estimate gives the encoder's pictures: the refresh goes at
  // once, and a boost beyond the link only fills its queue.
  auto* b = dynamic_cast<BitrateSetter*>(s.enc.get());
  std::int64_t sharpRate = 3 * s.encRate;
  if (estimate > 0 && decFPS > 0) sharpRate = std::min(sharpRate, estimate * s.encFPS / decFPS);
  const bool boost = b && s.encRate > 0 && sharpRate > s.encRate;
  if (boost) b->SetBitrate(sharpRate);
  base::Error err;
  for (int i = 0; i < frames; ++i) {
    auto res = rep->EncodeLast();
    if (!res) {
      err = res.error();
      break;
    }
    add(std::move(*res));
  }
  if (boost) b->SetBitrate(s.encRate);
  if (err) s.dropIfHardware();
  return {std::move(list), err};
}

std::pair<Encoded, base::Error> Streamer::Keyframe() {
  if (!s_) return {};
  state& s = *s_;
  state::driving use(s);
  auto* kr = dynamic_cast<KeyRepeater*>(s.enc.get());
  std::size_t limit = 0;
  int shown = 0;
  bool h264 = false;
  std::size_t keyBudget = 0;
  {
    std::lock_guard lock(s.mu);
    if (!kr || s.lastPicture == base::MonoTime{}) return {};
    if (s.codec == kJPEG) {
      limit = s.pictureLimit;
      shown = s.sentQuality;
    }
    h264 = s.codec == kH264;
    if (h264) {
      const base::MonoTime now = s.cfg.Now();
      s.followRate(now);
      keyBudget = keyPictureBudget(s.linkEstimate(now));
    }
  }
  std::int64_t keyRate = s.encRate;
  if (h264) {
    s.tune();
    keyRate = s.keyRate(keyBudget);
    if (auto* b = dynamic_cast<BitrateSetter*>(s.enc.get()); b && keyRate != s.encRate && !b->SetBitrate(keyRate)) {
      keyRate = s.encRate;
    }
  }
  // A JPEG key picture comes at the quality the last picture was sent at.
  auto* q = dynamic_cast<QualitySetter*>(s.enc.get());
  const bool requality = q && shown > 0 && shown != s.encQuality;
  if (requality) q->SetQuality(shown);
  auto res = kr->EncodeLastKey();
  if (requality) q->SetQuality(s.encQuality);
  if (!res) {
    s.restoreRate(keyRate);
    s.dropIfHardware();
    return {Encoded{}, res.error()};
  }
  if (h264) s.fitKey(*res, keyRate, keyBudget);
  if (res->Data.empty()) return {};
  // The viewers' limit may have come down since: at worst the smallest try
  // goes, and a viewer it does not fit waits for the next live picture.
  if (limit > 0 && res->Data.size() > limit) {
    if (int fitted = s.shrinkQuality(*res, shown > 0 ? shown : s.encQuality, limit)) shown = fitted;
  }
  std::lock_guard lock(s.mu);
  s.noteSent(s.cfg.Now(), res->Data);
  s.sharp = false;
  if (s.codec == kJPEG && shown > 0) s.sentQuality = shown;
  return {Encoded{.Data = std::move(res->Data), .Key = res->Key, .Codec = s.codec, .Width = s.encW, .Height = s.encH},
          base::Error{}};
}

std::pair<std::vector<Encoded>, base::Error> Streamer::Late() {
  if (!s_) return {};
  state& s = *s_;
  state::driving use(s);
  auto* l = dynamic_cast<LateOutputs*>(s.enc.get());
  if (!l) return {};
  auto res = l->TakeLate();
  if (!res) {
    s.dropIfHardware();
    return {std::vector<Encoded>{}, res.error()};
  }
  // An encoder whose outputs come after the call's wait is slow, not silent: a driver's
  // on a busy machine would otherwise be let go of after a few pictures.
  if (std::any_of(res->begin(), res->end(), [](const EncodeOutput& o) { return !o.Data.empty(); })) s.silent = 0;
  std::vector<Encoded> list;
  std::lock_guard lock(s.mu);
  const base::MonoTime now = s.cfg.Now();
  for (EncodeOutput& o : *res) {
    if (o.Data.empty()) continue;
    s.noteSent(now, o.Data);
    list.push_back(
        Encoded{.Data = std::move(o.Data), .Key = o.Key, .Codec = s.codec, .Width = s.encW, .Height = s.encH});
  }
  return {std::move(list), base::Error{}};
}

StreamReport Streamer::Report() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  state& s = *s_;
  const base::MonoTime now = s.cfg.Now();
  StreamReport r;
  r.FPS = sentFPS(s.sent, now);
  r.SentBps = sentBps(s.sent, now);
  r.Preset = s.profile.Preset;
  r.Codec = s.codec;
  r.Encoder = s.name;
  r.Hardware = s.hardware;
  r.Width = s.encW;
  r.Height = s.encH;
  r.SourceWidth = s.srcW;
  r.SourceHeight = s.srcH;
  const bool h264 = s.codec == kH264;
  r.Scale = h264 ? s.dec.Scale : s.sentScale;
  if (s.codec == kJPEG && s.sentQuality > 0) r.Quality = s.sentQuality;
  const bool jpegLevel = s.codec == kJPEG && s.dec.FPS > 0;
  r.MaxFPS = h264 || jpegLevel ? s.dec.FPS : s.cfg.MaxFPS;
  r.Bitrate = h264 || (jpegLevel && s.jpegLimited) ? s.dec.Bitrate : 0;
  // A link that carried nothing holds the level, but no rate was measured.
  if (!h264 && r.Bitrate <= kNothingCarried) r.Bitrate = 0;
  // The viewer that holds the stream down: the lowest rate among those heard
  // within 5 s, the first in text order on a tie (the table is sorted).
  const viewerRate* chosen = nullptr;
  for (const auto& [id, v] : s.viewers) {
    if (now - v.last.At > kViewerFresh) continue;
    if (!chosen || v.ctl.Available() < chosen->ctl.Available()) chosen = &v;
  }
  if (chosen) {
    const std::int64_t rtt = std::chrono::duration_cast<std::chrono::milliseconds>(chosen->last.RTT).count();
    if (rtt != 0) r.RTTMs = rtt;
    // Left out when it shows as 0, as a loss too small to show does.
    if (const double loss = round2(chosen->last.Loss); loss > 0) r.Loss = loss;
    r.Relay = chosen->last.Relay;
  }
  r.Sharp = s.sharp;
  if (const double cpu = round2(s.cpu); cpu != 0) r.CPU = cpu;
  return r;
}

std::string Streamer::ReportJSON() const { return StreamReportJSON(Report(), !s_); }

void Streamer::Close() {
  if (!s_) return;
  std::lock_guard use(s_->use);
  s_->closeEncoder();
}

void WriteStreamReport(contract::Writer& w, const StreamReport& r, bool onlyType) {
  w.BeginObject();
  w.Key("t").String("stream");
  if (!onlyType) {
    w.Key("preset").String(r.Preset);
    w.Key("codec").String(r.Codec);
    w.Key("encoder").String(r.Encoder);
    w.Key("hardware").Bool(r.Hardware);
    w.Key("width").Int(r.Width);
    w.Key("height").Int(r.Height);
    w.Key("sourceWidth").Int(r.SourceWidth);
    w.Key("sourceHeight").Int(r.SourceHeight);
    w.Key("scale").Double(r.Scale);
    if (r.Quality) w.Key("quality").Int(*r.Quality);
    w.Key("maxFps").Int(r.MaxFPS);
    w.Key("fps").Double(r.FPS);
    w.Key("bitrate").Int(r.Bitrate);
    w.Key("sentBps").Int(r.SentBps);
    if (r.RTTMs) w.Key("rttMs").Int(*r.RTTMs);
    if (r.Loss) w.Key("loss").Double(*r.Loss);
    if (r.Relay) w.Key("relay").Bool(*r.Relay);
    w.Key("sharp").Bool(r.Sharp);
    if (r.CPU) w.Key("cpu").Double(*r.CPU);
  }
  w.EndObject();
}

std::string StreamReportJSON(const StreamReport& r, bool onlyType) {
  contract::Writer w;
  WriteStreamReport(w, r, onlyType);
  return w.Take();
}

}  // namespace fernlight::screen
