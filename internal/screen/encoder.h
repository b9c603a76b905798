// The contract every video encoder of the package meets, so that the Streamer
// drives the H.264 and the JPEG encoder alike, and the process-wide set-aside of
// hardware encoders that failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/screen/preset.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// What one encoding call gives. Empty Data: the encoder had no output for this
// picture (an H.264 encoder still filling its pipeline, say).
struct EncodeOutput {
  std::vector<std::uint8_t> Data;
  bool Key = false;  // a picture that decodes on its own
  friend bool operator==(const EncodeOutput&, const EncodeOutput&) = default;
};

// Used by one caller at a time and closed by its owner.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void Close() = 0;
  // "h264" or "jpeg".
  virtual std::string Codec() const = 0;
  // Encodes one BGRA picture; key asks for a key picture.
  virtual base::Result<EncodeOutput> Encode(const Frame& frame, bool key) = 0;
};

// Optional capabilities, found with dynamic_cast on the encoder.
class EncoderInfo {
 public:
  virtual ~EncoderInfo() = default;
  virtual bool Hardware() const = 0;
  virtual std::string Name() const = 0;
};
class PresetTuner {
 public:
  virtual ~PresetTuner() = default;
  virtual void TunePreset(const Profile& profile) = 0;
};
class QualitySetter {
 public:
  virtual ~QualitySetter() = default;
  virtual void SetQuality(int quality) = 0;
};
class BitrateSetter {
 public:
  virtual ~BitrateSetter() = default;
  // True when the encoder took the rate.
  virtual bool SetBitrate(std::int64_t bitsPerSecond) = 0;
};
class Repeater {
 public:
  virtual ~Repeater() = default;
  // The last picture again, for sharp refreshes of a still screen.
  virtual base::Result<EncodeOutput> EncodeLast() = 0;
};
class KeyRepeater {
 public:
  virtual ~KeyRepeater() = default;
  // The last picture again, as a key picture.
  virtual base::Result<EncodeOutput> EncodeLastKey() = 0;
};

// Pictures an encoder put out after the call that fed them had returned (an
// asynchronous transform's output later than the call's wait), taken without
// feeding anything: on a still screen nothing else would bring them out.
class LateOutputs {
 public:
  virtual ~LateOutputs() = default;
  virtual base::Result<std::vector<EncodeOutput>> TakeLate() = 0;
};

// Which device and driver a hardware encoder runs on, as the set-aside of failed
// hardware encoders keys it, so that two devices whose encoders share a friendly
// name are told apart. Without it the name is the key.
class HardwareIdentity {
 public:
  virtual ~HardwareIdentity() = default;
  virtual std::string SetAsideKey() const = 0;
};

// Everything an H.264 encoder offers: every capability but QualitySetter.
class H264Capabilities : public Encoder,
                         public EncoderInfo,
                         public PresetTuner,
                         public BitrateSetter,
                         public Repeater,
                         public KeyRepeater,
                         public LateOutputs,
                         public HardwareIdentity {};

// How an encoder is asked for.
struct EncoderRequest {
  int Width = 0, Height = 0;  // pixels of the pictures to come
  int FPS = 0;
  std::int64_t Bitrate = 0;  // bits per second
  screen::Preset Preset;
  bool NoHardware = false;  // a hardware encoder must not be chosen
  friend bool operator==(const EncoderRequest&, const EncoderRequest&) = default;
};

// Makes an encoder for a request. The Streamer calls it while it drives its
// encoder (its figures stay free for the viewers' calls meanwhile); it must not
// call back into the Streamer's Encode, Refresh, Keyframe or Close.
using EncoderFactory = std::function<base::Result<std::unique_ptr<Encoder>>(const EncoderRequest&)>;

// One encoded picture as the Streamer hands it on.
struct Encoded {
  std::vector<std::uint8_t> Data;
  bool Key = false;
  std::string Codec;
  int Width = 0, Height = 0;  // size of the encoded picture
  bool Created = false;       // a new encoder was made for this picture
  bool Refresh = false;       // a sharp refresh of a still picture
};

// How long a hardware encoder that failed is left alone.
inline constexpr base::Duration kHardwareSetAside = std::chrono::minutes(30);

// Failed hardware encoders by set-aside key (HardwareIdentity, else the friendly
// name), with the time of their last failure. Thread-safe; nothing is called out while its lock is held except the
// clock. Taken after the Streamer's lock, never before it.
class hwFailures {
 public:
  explicit hwFailures(std::function<base::MonoTime()> now);
  // Records now for name; a later failure replaces an earlier one.
  void Mark(std::string_view name);
  // True while name is set aside; an expired entry is removed.
  bool SetAsideNow(std::string_view name);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// The process's table, on the system clock.
hwFailures& processHardwareFailures();
void MarkHardwareFailed(std::string_view name);
bool hardwareSetAsideNow(std::string_view name);

}  // namespace fernlight::screen
