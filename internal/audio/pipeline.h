// The sound pipeline: every 20 ms it reads the source, converts to 48 kHz stereo,
// cuts 20 ms frames, encodes them and hands each packet on. When the device goes
// quiet it keeps the stream going with silence at the pace of the clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/audio/audio.h"
#include "internal/audio/convert.h"
#include "internal/base/context.h"

namespace fernlight::audio {

// The source, the encoder and emit are called with no lock of the pipeline held,
// so each may call back into it (emit may Close it, say) and a Close from another
// task never waits for them.
class Pipeline {
 public:
  // One pacing step, elapsed being the time since the last one. Read and
  // encoder errors are returned as they are; ErrClosed once closed, also when
  // Close comes while the step is under way (it then sends nothing more). One
  // step at a time: a Pump while another is under way is refused.
  base::Error Pump(base::Duration elapsed);
  // Pumps every 20 ms on ctx's clock until ctx ends (no error) or a pump fails
  // (its error; a closed pipeline counts as no error).
  base::Error Run(const base::Context& ctx);
  // Closes the source (waiting for its capture to end) and returns its error;
  // a second call returns no error. A Run still going ends at its next tick; a
  // pump under way stops before its next frame.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Pipeline>> NewPipeline(std::shared_ptr<Source> src, std::shared_ptr<Encoder> enc,
                                                             std::function<void(Packet)> emit);
  Pipeline(std::shared_ptr<Source> src, std::shared_ptr<Encoder> enc, std::function<void(Packet)> emit);
  base::Error pump(base::Duration elapsed);
  // Encodes frame_ and emits the packet it gives, unless closed meanwhile.
  base::Error encodeFrame();
  bool closed();

  const std::shared_ptr<Source> src_;
  const std::shared_ptr<Encoder> enc_;
  const std::function<void(Packet)> emit_;

  std::mutex mu_;  // guards closed_ and pumping_ only, and is never held while calling out
  bool closed_ = false;
  bool pumping_ = false;  // a Pump is under way and owns what follows

  // The pump's own, touched only by the Pump under way (and by Close, to drop
  // buf_, when none is).
  converter conv_;
  std::vector<float> buf_;    // converted samples waiting to be framed
  base::Duration owed_{0};    // for how long packets are due
  base::Duration quiet_{0};   // since samples last came
  std::vector<float> frame_;  // one 20 ms frame
  std::vector<std::uint8_t> out_;
};

// A pipeline over src and enc that emits each packet (on the pumping task).
// Fails when a part is missing, or when the source's rate is outside 8,000 to
// 384,000 Hz or its channels outside 1 to 32.
base::Result<std::unique_ptr<Pipeline>> NewPipeline(std::shared_ptr<Source> src, std::shared_ptr<Encoder> enc,
                                                    std::function<void(Packet)> emit);

}  // namespace fernlight::audio
