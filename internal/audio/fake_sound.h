// Stand-ins for the sound device and the encoder, for tests of the pipeline and of
// what drives it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/audio/audio.h"

namespace fernlight::audio {

// A source that hands out what the test queued, one batch per Read, and fails
// once told to. Thread-safe.
class FakeSource final : public Source {
 public:
  FakeSource(int rate = kOutputRate, int channels = kOutputChannels) : rate_(rate), channels_(channels) {}

  int SampleRate() const override { return rate_; }
  int ChannelCount() const override { return channels_; }
  base::Result<std::vector<float>> Read() override;
  base::Error Close() override;

  // The next Read returns samples (batches are read one at a time).
  void Queue(std::vector<float> samples);
  // Every Read from now on returns err.
  void Fail(base::Error err);
  // What Close returns the first time.
  void SetCloseError(base::Error err);
  // Called at the start of every Read, outside the source's lock (to hold a pump up).
  void SetReadHook(std::function<void()> hook);
  int Reads() const { return reads_.load(); }
  int Closes() const { return closes_.load(); }

 private:
  const int rate_;
  const int channels_;
  std::mutex mu_;
  std::deque<std::vector<float>> queued_;
  base::Error err_;
  base::Error closeErr_;
  std::function<void()> hook_;
  std::atomic<int> reads_{0};
  std::atomic<int> closes_{0};
};

// An encoder that keeps every frame it is given and writes a packet of a chosen
// size holding the frame's number. Thread-safe.
class FakeEncoder final : public Encoder {
 public:
  base::Result<std::size_t> Encode(std::span<const float> samples, std::span<std::uint8_t> out) override;

  // Bytes written per frame from now on (0: no packet).
  void SetPacketSize(std::size_t n);
  // Every Encode from now on returns err.
  void Fail(base::Error err);
  // Called at the start of every Encode, outside the encoder's lock.
  void SetEncodeHook(std::function<void()> hook);
  std::vector<std::vector<float>> Frames() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<float>> frames_;
  std::size_t size_ = 3;
  base::Error err_;
  std::function<void()> hook_;
};

}  // namespace fernlight::audio
