#include "tools/webrtc-e2e/h264_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <x264.h>

namespace fernlight::e2e {

struct H264Source::Encoder {
  x264_t* handle = nullptr;
  x264_picture_t picture{};
  bool picture_allocated = false;

  ~Encoder() {
    if (picture_allocated) x264_picture_clean(&picture);
    if (handle) x264_encoder_close(handle);
  }
};

namespace {

base::Error CheckOptions(const H264SourceOptions& o) {
  if (o.width < 16 || o.height < 16 || o.width % 2 || o.height % 2) {
    return base::NewError(
        fmt::format("h264 source: picture size {}x{} is not even and at least 16x16", o.width, o.height));
  }
  const long macroblocks = static_cast<long>((o.width + 15) / 16) * ((o.height + 15) / 16);
  if (macroblocks > 3600) {
    return base::NewError(fmt::format("h264 source: {}x{} exceeds level 3.1 (3600 macroblocks)", o.width, o.height));
  }
  if (o.fps < 1 || o.fps > 120) return base::NewError(fmt::format("h264 source: frame rate {} out of 1..120", o.fps));
  if (o.bitrate_kbps < 50 || o.bitrate_kbps > 20000) {
    return base::NewError(fmt::format("h264 source: bit rate {} kbit/s out of 50..20000", o.bitrate_kbps));
  }
  if (o.keyframe_interval < 1) return base::NewError("h264 source: key frame interval below 1");
  return {};
}

}  // namespace

base::Result<std::unique_ptr<H264Source>> H264Source::Create(const H264SourceOptions& options) {
  if (auto err = CheckOptions(options)) return base::Fail(err);

  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
    return base::Fail(base::NewError("h264 source: x264 has no ultrafast/zerolatency preset"));
  }
  p.i_width = options.width;
  p.i_height = options.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(options.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<uint32_t>(options.fps);
  p.i_level_idc = 31;
  p.i_threads = 1;  // one slice a picture, every picture out as soon as it goes in
  p.b_sliced_threads = 0;
  p.i_bframe = 0;
  p.i_keyint_max = options.keyframe_interval;
  p.i_keyint_min = 1;
  p.b_intra_refresh = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = options.bitrate_kbps;
  p.rc.i_vbv_max_bitrate = options.bitrate_kbps;
  p.rc.i_vbv_buffer_size = options.bitrate_kbps;
  p.i_log_level = X264_LOG_WARNING;
  // Baseline makes x264 write constraint_set1 too: constrained baseline, as 42e01f says.
  if (x264_param_apply_profile(&p, "baseline") < 0) {
    return base::Fail(base::NewError("h264 source: x264 refuses the baseline profile"));
  }

  auto enc = std::make_unique<Encoder>();
  if (x264_picture_alloc(&enc->picture, X264_CSP_I420, options.width, options.height) < 0) {
    return base::Fail(base::NewError("h264 source: no memory for a picture"));
  }
  enc->picture_allocated = true;
  enc->handle = x264_encoder_open(&p);
  if (!enc->handle) return base::Fail(base::NewError("h264 source: x264_encoder_open failed"));
  return std::unique_ptr<H264Source>(new H264Source(options, std::move(enc)));
}

H264Source::H264Source(const H264SourceOptions& options, std::unique_ptr<Encoder> encoder)
    : options_(options), encoder_(std::move(encoder)) {}

H264Source::~H264Source() = default;

// A luma ramp with a bright bar sweeping across and chroma that drifts, so every
// picture differs from the one before and motion is visible in a screenshot.
void H264Source::Paint() {
  auto& img = encoder_->picture.img;
  const int w = options_.width;
  const int h = options_.height;
  const int bar = static_cast<int>((index_ * 4) % w);
  const int bar_width = std::max(w / 16, 2);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.plane[0] + static_cast<std::ptrdiff_t>(y) * img.i_stride[0];
    for (int x = 0; x < w; ++x) {
      const bool in_bar = x >= bar && x < bar + bar_width;
      row[x] = in_bar ? 235 : static_cast<uint8_t>(16 + (x * 200) / std::max(w - 1, 1));
    }
  }
  const auto u = static_cast<uint8_t>(128 + ((index_ % 64) - 32));
  for (int y = 0; y < h / 2; ++y) {
    std::memset(img.plane[1] + static_cast<std::ptrdiff_t>(y) * img.i_stride[1], u, static_cast<size_t>(w / 2));
    std::memset(img.plane[2] + static_cast<std::ptrdiff_t>(y) * img.i_stride[2], 128, static_cast<size_t>(w / 2));
  }
  if (!options_.clock) return;
  const int cell = ClockCell(w);
  if (34 * cell > w || 3 * cell > h) return;
  const auto t = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int y = cell; y < 3 * cell; ++y) {
    uint8_t* row = img.plane[0] + static_cast<std::ptrdiff_t>(y) * img.i_stride[0];
    const bool lower = y >= 2 * cell;
    for (int i = 0; i < 32; ++i) {
      const bool one = ((t >> (31 - i)) & 1) != 0;
      std::memset(row + cell + i * cell, one != lower ? 16 : 235, static_cast<size_t>(cell));
    }
  }
  for (int y = cell / 2; y < 3 * cell / 2; ++y) {
    std::memset(img.plane[1] + static_cast<std::ptrdiff_t>(y) * img.i_stride[1] + cell / 2, 128,
                static_cast<size_t>(16 * cell));
  }
}

base::Result<AccessUnit> H264Source::Next() {
  Paint();
  return EncodePicture();
}

// BT.601 studio range; chroma from the top-left pixel of each 2x2 block.
base::Result<AccessUnit> H264Source::Encode(std::span<const std::uint8_t> bgra, int stride) {
  const int w = options_.width;
  const int h = options_.height;
  if (stride < w * 4 || bgra.size() < static_cast<std::size_t>(stride) * static_cast<std::size_t>(h - 1) + w * 4) {
    return base::Fail(base::NewError(fmt::format("h264 source: the picture is not {}x{}", w, h)));
  }
  auto& img = encoder_->picture.img;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = bgra.data() + static_cast<std::ptrdiff_t>(y) * stride;
    uint8_t* luma = img.plane[0] + static_cast<std::ptrdiff_t>(y) * img.i_stride[0];
    uint8_t* u = img.plane[1] + static_cast<std::ptrdiff_t>(y / 2) * img.i_stride[1];
    uint8_t* v = img.plane[2] + static_cast<std::ptrdiff_t>(y / 2) * img.i_stride[2];
    for (int x = 0; x < w; ++x, in += 4) {
      const int b = in[0], g = in[1], r = in[2];
      luma[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      if (x % 2 == 0 && y % 2 == 0) {
        u[x / 2] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        v[x / 2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
  return EncodePicture();
}

base::Result<AccessUnit> H264Source::EncodePicture() {
  auto& pic = encoder_->picture;
  pic.i_pts = index_;
  pic.i_type = key_wanted_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out{};
  const int size = x264_encoder_encode(encoder_->handle, &nals, &nal_count, &pic, &out);
  if (size < 0) return base::Fail(base::NewError(fmt::format("h264 source: encoding picture {} failed", index_)));
  if (size == 0 || nal_count == 0) {
    // zerolatency with no B-frames and one thread never holds a picture back.
    return base::Fail(base::NewError(fmt::format("h264 source: x264 held picture {} back", index_)));
  }
  AccessUnit au;
  // With b_annexb the NAL units lie back to back, start codes included.
  au.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
  au.keyframe = out.b_keyframe != 0;
  au.index = index_++;
  if (au.keyframe) key_wanted_ = false;
  return au;
}

}  // namespace fernlight::e2e
