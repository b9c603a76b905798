// Encoders for tests: they record what the Streamer asks of them in a shared log
// (the Streamer owns and closes the encoders themselves) and follow a script for
// failures and silent outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/screen/encoder.h"

namespace fernlight::screen {

struct fakeEncoderLog {
  std::vector<EncoderRequest> requests;
  // "open NAME", "encode WxH key|delta", "bitrate N", "quality N", "tune PRESET",
  // "last", "lastkey", "late N" (N outputs taken late), "close NAME".
  std::vector<std::string> events;
  std::vector<std::uint8_t> lastPixels;  // the last picture given to Encode, packed rows
  int encodes = 0;                       // Encode calls over all encoders

  std::vector<std::string> take() { return std::exchange(events, {}); }
};

struct fakeScript {
  std::size_t outputBytes = 1000;
  // When above 0, each picture comes out this many bytes a pixel instead.
  double bytesPerPixel = 0;
  // By the encoder's own Encode call count, from 1.
  std::function<bool(int)> fail;
  std::function<bool(int)> silent;
  // Outputs that come late: the call gives nothing, TakeLate gives its picture.
  std::function<bool(int)> late;
  bool failLate = false;  // TakeLate fails
  bool refuseBitrate = false;
  bool failLast = false;
  // Called at the start of every EncodeLast and EncodeLastKey (a test blocks
  // there to stand for a slow key picture).
  std::function<void()> onLast;
  // The set-aside key of a hardware encoder; empty: the name.
  std::string device;
};

inline const base::Error errFakeEncode = base::NewError("fake encoder broke");

class fakeEncoderCore {
 public:
  fakeEncoderCore(std::shared_ptr<fakeEncoderLog> log, fakeScript script, std::string name, std::string codec)
      : log_(std::move(log)), script_(std::move(script)), name_(std::move(name)), codec_(std::move(codec)) {
    log_->events.push_back("open " + name_);
  }

 protected:
  void close() { log_->events.push_back("close " + name_); }
  base::Result<EncodeOutput> encode(const Frame& f, bool key) {
    ++calls_;
    ++log_->encodes;
    log_->events.push_back(fmt::format("encode {}x{} {}", f.Width, f.Height, key ? "key" : "delta"));
    log_->lastPixels.clear();
    for (int y = 0; y < f.Height; ++y) {
      auto row = f.BGRA.subspan(static_cast<std::size_t>(y) * f.Stride, static_cast<std::size_t>(f.Width) * 4);
      log_->lastPixels.insert(log_->lastPixels.end(), row.begin(), row.end());
    }
    if (script_.fail && script_.fail(calls_)) return base::Fail(errFakeEncode);
    if (script_.silent && script_.silent(calls_)) return EncodeOutput{};
    have_ = true;
    size_ = script_.bytesPerPixel > 0
                ? static_cast<std::size_t>(double(f.Width) * double(f.Height) * script_.bytesPerPixel)
                : script_.outputBytes;
    EncodeOutput out{std::vector<std::uint8_t>(size_, 0x42), key || codec_ == "jpeg"};
    if (script_.late && script_.late(calls_)) {
      late_.push_back(std::move(out));
      return EncodeOutput{};
    }
    return out;
  }
  base::Result<std::vector<EncodeOutput>> takeLate() {
    if (script_.failLate) return base::Fail(errFakeEncode);
    if (!late_.empty()) log_->events.push_back(fmt::format("late {}", late_.size()));
    return std::exchange(late_, {});
  }
  base::Result<EncodeOutput> last(bool key) {
    if (script_.onLast) script_.onLast();
    log_->events.push_back(key ? "lastkey" : "last");
    if (script_.failLast) return base::Fail(errFakeEncode);
    if (!have_) return EncodeOutput{};
    return EncodeOutput{std::vector<std::uint8_t>(size_, 0x43), key || codec_ == "jpeg"};
  }
  void event(std::string e) { log_->events.push_back(std::move(e)); }

  std::shared_ptr<fakeEncoderLog> log_;
  fakeScript script_;
  std::string name_, codec_;
  int calls_ = 0;
  bool have_ = false;
  std::vector<EncodeOutput> late_;
  std::size_t size_ = 0;  // of the last picture
};

// Every capability but QualitySetter, as the H.264 encoder has.
class FakeH264 final : public fakeEncoderCore, public H264Capabilities {
 public:
  FakeH264(std::shared_ptr<fakeEncoderLog> log, fakeScript script, std::string name, bool hardware)
      : fakeEncoderCore(std::move(log), std::move(script), std::move(name), "h264"), hardware_(hardware) {}
  void Close() override { close(); }
  std::string Codec() const override { return "h264"; }
  base::Result<EncodeOutput> Encode(const Frame& f, bool key) override { return encode(f, key); }
  bool Hardware() const override { return hardware_; }
  std::string Name() const override { return name_; }
  void TunePreset(const Profile& p) override { event("tune " + p.Preset); }
  bool SetBitrate(std::int64_t bps) override {
    event(fmt::format("bitrate {}", bps));
    return !script_.refuseBitrate;
  }
  base::Result<EncodeOutput> EncodeLast() override { return last(false); }
  base::Result<EncodeOutput> EncodeLastKey() override { return last(true); }
  base::Result<std::vector<EncodeOutput>> TakeLate() override { return takeLate(); }
  std::string SetAsideKey() const override { return script_.device.empty() ? name_ : script_.device; }

 private:
  bool hardware_;
};

// QualitySetter, Repeater and KeyRepeater, as the JPEG encoder has.
class FakeJPEG final : public fakeEncoderCore,
                       public Encoder,
                       public QualitySetter,
                       public Repeater,
                       public KeyRepeater {
 public:
  FakeJPEG(std::shared_ptr<fakeEncoderLog> log, fakeScript script)
      : fakeEncoderCore(std::move(log), std::move(script), "jpeg", "jpeg") {}
  void Close() override { close(); }
  std::string Codec() const override { return "jpeg"; }
  base::Result<EncodeOutput> Encode(const Frame& f, bool key) override { return encode(f, key); }
  void SetQuality(int q) override { event(fmt::format("quality {}", q)); }
  base::Result<EncodeOutput> EncodeLast() override { return last(false); }
  base::Result<EncodeOutput> EncodeLastKey() override { return last(true); }
};

// No optional capability at all.
class FakeBareEncoder final : public fakeEncoderCore, public Encoder {
 public:
  FakeBareEncoder(std::shared_ptr<fakeEncoderLog> log, fakeScript script, std::string codec)
      : fakeEncoderCore(std::move(log), std::move(script), "bare", std::move(codec)) {}
  void Close() override { close(); }
  std::string Codec() const override { return codec_; }
  base::Result<EncodeOutput> Encode(const Frame& f, bool key) override { return encode(f, key); }
};

}  // namespace fernlight::screen
