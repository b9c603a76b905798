// The computer's sound as the speakers play it: the loopback capture of the
// default playback device, on a capture task of its own (Windows).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/audio/audio.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::audio {

// What the speakers played, held for Read between the capture task's ticks.
class LoopbackSource final : public Source {
 public:
  LoopbackSource() = default;
  ~LoopbackSource() override;  // closes
  LoopbackSource(const LoopbackSource&) = delete;
  LoopbackSource& operator=(const LoopbackSource&) = delete;

  // The device mix format's rate and channel count.
  int SampleRate() const override { return rate_; }
  int ChannelCount() const override { return channels_; }
  // What was captured since the last call; once the capture has failed, its error.
  base::Result<std::vector<float>> Read() override;
  // Ends the capture and waits for its task; no error. Later calls return at once.
  base::Error Close() override;

  // The capture task's side. started comes before the task reports ready.
  void started(int rate, int channels);
  // Appends samples, keeping at most the newest second of them.
  void hold(std::span<const float> samples);
  // Ends reading: every later Read returns err.
  void fail(base::Error err);
  // Set by Close.
  const base::Latch& stopping() const { return stop_; }
  // The capture task, joined by Close.
  void own(base::Thread task) { task_ = std::move(task); }

 private:
  int rate_ = 0;
  int channels_ = 0;
  std::mutex mu_;  // guards held_ and err_
  std::vector<float> held_;
  base::Error err_;
  base::Latch stop_;
  std::mutex closing_;  // one Close at a time joins the task
  base::Thread task_;
};

// Starts the loopback capture of the default playback device and waits until it
// captures, or returns why it cannot ("cannot listen to this computer's sound: ...").
base::Result<std::shared_ptr<Source>> NewLoopback();

}  // namespace fernlight::audio
