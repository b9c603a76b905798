// The JPEG encoder: the stream's fallback when no H.264 encoder can be made.
// Every picture becomes a complete baseline JPEG image; the last one is kept so
// that it can be encoded again, sharper, while the screen stands still.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/screen/encoder.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

class JPEGEncoder final : public Encoder, public QualitySetter, public Repeater, public KeyRepeater {
 public:
  // quality outside 1 to 100 is brought to the nearer end.
  explicit JPEGEncoder(int quality);

  void Close() override {}
  std::string Codec() const override { return "jpeg"; }
  // Every row is converted whatever the dirty rectangles say, and every result
  // is a key picture, so the key wish is ignored.
  base::Result<EncodeOutput> Encode(const Frame& frame, bool key) override;

  int Quality() const { return quality_; }
  // Takes 1 to 100; any other value is ignored.
  void SetQuality(int quality) override;

  // The kept picture again at the current quality; before the first frame no
  // data and no error.
  base::Result<EncodeOutput> EncodeLast() override;
  base::Result<EncodeOutput> EncodeLastKey() override { return EncodeLast(); }

 private:
  // fill, when set, writes rows of img_ just before they are compressed.
  base::Result<EncodeOutput> encode(void (*fill)(void* ctx, int y0, int y1), void* ctx);

  int quality_;
  std::vector<std::uint8_t> buf_;  // reused for every image
  struct picture {
    int W = 0, H = 0;
    std::vector<std::uint8_t> RGBA;
  };
  std::unique_ptr<picture> img_;  // the last picture, or none before the first
};

std::unique_ptr<JPEGEncoder> NewJPEGEncoder(int quality);

// Rows [y0, y1) of a BGRA picture into tightly packed RGBA with alpha 255.
void BGRAToRGBA(const std::uint8_t* src, int stride, int w, std::uint8_t* dst, int y0, int y1);

}  // namespace fernlight::screen
