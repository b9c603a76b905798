#include "tools/webrtc-e2e/h264_source.h"
#include "tools/webrtc-e2e/picture_source.h"

namespace fernlight::e2e {
namespace {

class live final : public PictureSource {
 public:
  explicit live(std::unique_ptr<H264Source> s) : s_(std::move(s)) {}
  base::Result<std::vector<std::uint8_t>> Next() override {
    base::Result<AccessUnit> au = s_->Next();
    if (!au) return base::Fail(au.error());
    return std::move(au->bytes);
  }
  void RequestKeyframe() override { s_->RequestKeyframe(); }

 private:
  std::unique_ptr<H264Source> s_;
};

}  // namespace

base::Result<std::unique_ptr<PictureSource>> LiveSource(int width, int height, int bitrateKbps, int keyframeInterval,
                                                        bool clock) {
  H264SourceOptions o;
  o.width = width;
  o.height = height;
  o.bitrate_kbps = bitrateKbps;
  o.keyframe_interval = keyframeInterval;
  o.clock = clock;
  base::Result<std::unique_ptr<H264Source>> s = H264Source::Create(o);
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<PictureSource>(new live(std::move(*s)));
}

}  // namespace fernlight::e2e
