// The H.264 encoder around one Media Foundation encoder transform, synchronous or
// asynchronous, hardware or software: opening and settings, feeding pictures,
// reading the output back, forcing key frames and putting the parameter sets in
// front of IDR pictures that lack them. Every decision lives here; the COM calls
// sit behind h264Transform, which the Windows side implements over IMFTransform
// (h264_transform_windows.cpp) and tests implement with fakes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/screen/encoder.h"
#include "internal/screen/preset.h"
#include "internal/screen/pixels/row_pool.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// NAL unit types of the H.264 output that matter here.
inline constexpr int kNALIDR = 5;
inline constexpr int kNALSPS = 7;
inline constexpr int kNALPPS = 8;

// Visits the NAL units of an Annex B byte string, without their start codes, in
// order. Bytes before the first start code are never visited, empty units are
// skipped and zero bytes at the very end belong to the last unit.
void forEachNAL(std::span<const std::uint8_t> data, const std::function<void(std::span<const std::uint8_t>)>& visit);

// The last sequence and picture parameter sets an encoder put out.
struct parameterSets {
  std::vector<std::uint8_t> sps, pps;

  // Remembers the parameter sets of one output and makes it decodable on its
  // own: an IDR picture without a sequence parameter set gets the remembered
  // ones in front (each behind 00 00 00 01). Key when key was given or the
  // output holds an IDR slice.
  EncodeOutput fixKeyframe(std::vector<std::uint8_t> data, bool key);
};

// The attributes of a transform's attribute store that opening touches.
enum class mfAttribute { Async, AsyncUnlock, LowLatency };

// Codec properties (ICodecAPI) that the encoder sets.
enum class codecProperty {
  LowLatencyMode,
  CommonRealTime,
  BPictureCount,
  RateControlMode,
  MaxBitRate,
  MeanBitRate,
  GOPSize,
  QualityVsSpeed,
  ForceKeyFrame,
};

// VARIANT types of the codec properties: VT_BOOL (set to VARIANT_TRUE) and VT_UI4.
enum class variantType : std::uint16_t { Bool = 11, UI4 = 19 };

enum class mfMessage { BeginStreaming, StartOfStream, EndOfStream, EndStreaming, Flush };

// Rate control modes of the codec API.
inline constexpr std::uint32_t kRateControlCBR = 0;
inline constexpr std::uint32_t kRateControlPeakConstrainedVBR = 1;

// Media Foundation event types the asynchronous path answers.
inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;

// A media type of the encoder: H.264 output or NV12 input of this size.
struct videoType {
  bool h264 = false;
  int w = 0, h = 0, fps = 0;
  std::int64_t bitrate = 0;
  friend bool operator==(const videoType&, const videoType&) = default;
};

// GetOutputStreamInfo of stream 0: whether the transform allocates its output
// samples, and the size of the buffers to give it otherwise (0: not said).
struct streamInfo {
  bool provides = false;
  std::uint32_t size = 0;
  friend bool operator==(const streamInfo&, const streamInfo&) = default;
};

// One ProcessInput call with a fresh sample of the picture.
struct transformInput {
  enum Kind {
    accepted,
    notAccepting,  // MF_E_NOTACCEPTING
    refused,       // another failure of ProcessInput; err is its result code
    noSample,      // the sample could not be made; err says where, nothing was fed
  } kind = accepted;
  base::Error err;
};

// One ProcessOutput call, the output sample read into bytes.
struct transformOutput {
  enum Kind {
    picture,
    needMoreInput,  // MF_E_TRANSFORM_NEED_MORE_INPUT
    streamChange,   // MF_E_TRANSFORM_STREAM_CHANGE, the new output type set
    failed,         // err says where
  } kind = needMoreInput;
  std::vector<std::uint8_t> data;
  bool cleanPoint = false;  // MFSampleExtension_CleanPoint is set
  streamInfo info;          // after a stream change: the stream info read again
  base::Error err;
};

// One GetEvent without waiting.
struct transformEvent {
  enum Kind { none, event, failed } kind = none;
  std::uint32_t type = 0;
  base::Error err;  // failed: the whole error text ("GetEvent: ...", "encoder event 602 failed: ...")
};

// An attribute store (IMFAttributes); released when destroyed.
class attributeStore {
 public:
  virtual ~attributeStore() = default;
  virtual std::optional<std::uint32_t> GetUINT32(mfAttribute a) = 0;
  // The failure's result code as an error.
  virtual base::Error SetUINT32(mfAttribute a, std::uint32_t v) = 0;
};

// One activated encoder transform, as the encoder drives it. Errors carry the
// platform's result code; where a call makes several platform calls the error
// says which one failed.
class h264Transform {
 public:
  virtual ~h264Transform() = default;
  // GetAttributes; none when the call fails or gives no store.
  virtual std::unique_ptr<attributeStore> Attributes() = 0;
  // QueryInterface for the event generator, kept for NextEvent.
  virtual base::Error OpenEvents() = 0;
  // QueryInterface for the codec API, kept; false when the transform has none.
  virtual bool OpenCodecAPI() = 0;
  // ICodecAPI SetValue; true when it succeeded. False without the codec API.
  virtual bool SetCodec(codecProperty p, variantType type, std::uint32_t value) = 0;
  // ICodecAPI IsSupported answered exactly S_OK.
  virtual bool CodecSupported(codecProperty p) = 0;
  // A new media type, filled and set; the error names the step
  // ("MFCreateMediaType: ...", "SetOutputType(H264 1280x720): ...").
  virtual base::Error SetOutputType(const videoType& t) = 0;
  virtual base::Error SetInputType(const videoType& t) = 0;
  virtual streamInfo OutputStreamInfo() = 0;
  virtual base::Error ProcessMessage(mfMessage m) = 0;
  // A sample of these bytes with these times (100 ns units), fed to stream 0.
  virtual transformInput ProcessInput(std::span<const std::uint8_t> picture, std::int64_t time,
                                      std::int64_t duration) = 0;
  // One output of stream 0; into a sample of info.size bytes unless info.provides.
  virtual transformOutput ProcessOutput(const streamInfo& info) = 0;
  virtual transformEvent NextEvent() = 0;
  // Lets go of the event generator, the codec API and the transform, in this
  // order, then shuts the activation object down (hardware encoders).
  virtual void Release() = 0;
};

// Time for the asynchronous event pump: the monotonic clock and a short sleep
// between empty polls. Unset members: the system clock and a real sleep.
struct pumpTiming {
  std::shared_ptr<base::Clock> clock;
  std::function<void(base::Duration)> sleep;
};

// What opening needs besides the transform: the candidate and the request.
struct h264Options {
  std::string name, vendor;
  bool hardware = false;
  // Identifies the device and driver for the set-aside; empty: the name.
  std::string device;
  int width = 0, height = 0, fps = 0;
  std::int64_t bitrate = 0;
  screen::Preset preset;
  pumpTiming timing;
};

class H264Encoder final : public H264Capabilities {
 public:
  // Opening after activation: the asynchronous unlock, the codec settings, the
  // media types, the start of streaming and, for an asynchronous transform, a
  // self test. On failure everything obtained is let go.
  static base::Result<std::unique_ptr<H264Encoder>> Open(std::unique_ptr<h264Transform> transform, h264Options opt);
  ~H264Encoder() override;

  void Close() override;
  std::string Codec() const override { return "h264"; }
  base::Result<EncodeOutput> Encode(const Frame& frame, bool key) override;
  base::Result<EncodeOutput> EncodeLast() override;
  base::Result<EncodeOutput> EncodeLastKey() override;
  base::Result<std::vector<EncodeOutput>> TakeLate() override;
  bool Hardware() const override { return hardware_; }
  std::string Name() const override { return name_; }
  std::string SetAsideKey() const override { return device_.empty() ? name_ : device_; }
  void TunePreset(const Profile& profile) override;
  bool SetBitrate(std::int64_t bitsPerSecond) override;

  std::string Vendor() const { return vendor_; }
  bool ForceKeySupported() const { return forceKeySupported_; }
  bool Async() const { return async_; }
  int Width() const { return w_; }
  int Height() const { return h_; }
  int FPS() const { return fps_; }
  std::int64_t Bitrate() const { return bitrate_; }
  std::size_t PictureBytes() const { return nv12_.size(); }
  const parameterSets& Parameters() const { return params_; }

 private:
  H264Encoder() = default;

  base::Error unlock();
  void configure(const Profile& profile);
  base::Error startStreaming();
  base::Error selfTest();

  base::Result<EncodeOutput> feed(bool key);
  base::Result<EncodeOutput> feedSync();
  base::Result<EncodeOutput> feedAsync();
  base::Result<EncodeOutput> feedUntilKey();
  // ProcessInput of the current picture; for the asynchronous path the kind
  // tells what happened, errors other than notAccepting are returned.
  base::Result<transformInput::Kind> input();
  struct outputStep {
    std::optional<EncodeOutput> out;
    bool streamChanged = false;
  };
  base::Result<outputStep> processOutput();
  base::Result<std::optional<EncodeOutput>> drain();
  base::Result<std::optional<EncodeOutput>> outputOnce();
  base::Error pump(bool wantInput, bool wantOutput, base::Duration wait);
  void restart();
  base::MonoTime now() const;

  std::unique_ptr<h264Transform> t_;
  std::string name_, vendor_, device_;
  bool hardware_ = false, async_ = false;
  int w_ = 0, h_ = 0, fps_ = 30;
  std::int64_t bitrate_ = 0;
  std::vector<std::uint8_t> nv12_;
  bool fed_ = false, nv12Valid_ = false;
  int nv12W_ = 0, nv12H_ = 0;
  std::int64_t frame_ = 0;
  streamInfo info_;
  parameterSets params_;
  int needInput_ = 0;
  std::deque<EncodeOutput> ready_;
  bool forceKeySupported_ = false;
  bool codecAPI_ = false;
  pumpTiming timing_;
  std::unique_ptr<RowPool> pool_;  // made at the first conversion
};

// How many pictures feed-until-key gives an asynchronous encoder that cannot
// force key frames before it gives up.
inline constexpr int kKeyFeedLimit = 120;

}  // namespace fernlight::screen
