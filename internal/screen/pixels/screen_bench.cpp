// Pixel benchmarks, side by side in one program: NV12 conversion and scaling
// against libyuv (when built with it) and a plain memcpy of the same bytes, the
// JPEG encoder against libjpeg-turbo called directly, and partial updates
// against full frames. Prints figures and ratios; never judges them.
//   screen_bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#ifdef FL_HAVE_LIBYUV
#include <libyuv.h>
#endif

#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/pixels/nv12.h"
#include "internal/screen/pixels/row_pool.h"
#include "internal/screen/pixels/scale.h"
#include "internal/screen/pixels/simd.h"

using namespace fernlight::screen;

namespace {

double budget = 1.0;  // seconds per measurement

// The best time of one call, in milliseconds, over repeated calls for the budget.
double timeIt(const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  f();  // warm caches and pages
  double best = 1e30;
  auto end = clock::now() + std::chrono::duration<double>(budget);
  int n = 0;
  do {
    auto t0 = clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    best = std::min(best, ms);
    ++n;
  } while (clock::now() < end || n < 3);
  return best;
}

// A desktop-like picture: a wallpaper gradient, windows with title bars, lines
// of text-like strokes and a few photos of noise.
std::vector<std::uint8_t> desktop(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  auto set = [&](int x, int y, int b, int g, int r) {
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
    p[0] = static_cast<std::uint8_t>(b), p[1] = static_cast<std::uint8_t>(g), p[2] = static_cast<std::uint8_t>(r),
    p[3] = 255;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) set(x, y, 120 + y * 100 / h, 60 + x * 60 / w, 30);
  std::mt19937 rng(42);
  for (int win = 0; win < 6; ++win) {
    int x0 = static_cast<int>(rng() % (w / 2)), y0 = static_cast<int>(rng() % (h / 2));
    int x1 = std::min(w, x0 + 400 + static_cast<int>(rng() % 600)),
        y1 = std::min(h, y0 + 300 + static_cast<int>(rng() % 400));
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        if (y < y0 + 30) {
          set(x, y, 200, 120, 40);
        } else {
          bool ink = ((y - y0) % 18 < 11) && ((x * 7 + y * 3) % 11 < 4) && ((x - x0) % 300 < 260);
          int v = ink ? 30 : 250;
          set(x, y, v, v, v);
        }
      }
    if (win % 3 == 0) {
      for (int y = y0 + 60; y < std::min(y1, y0 + 200); ++y)
        for (int x = x0 + 20; x < std::min(x1, x0 + 260); ++x) set(x, y, rng() % 256, rng() % 256, rng() % 256);
    }
  }
  return px;
}

void line(const char* what, double ms, double ref, const char* refName) {
  std::printf("  %-44s %8.3f ms   %5.2fx %s\n", what, ms, ms / ref, refName);
}

std::size_t directJPEG(const std::vector<std::uint8_t>& bgra, int w, int h, int quality,
                       std::vector<std::uint8_t>& out) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = out.data();
  unsigned long size = static_cast<unsigned long>(out.size());
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&bgra[static_cast<std::size_t>(c.next_scanline) * w * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  if (mem != out.data()) std::free(mem);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--quick") budget = 0.08;

  const int W = 1920, H = 1080;
  const auto src = desktop(W, H);
  RowPool pool;
  std::printf("screen_bench: %dx%d, vectors level %d, %d processors%s\n", W, H, static_cast<int>(BestSimd()),
              pool.Processors(), budget < 0.5 ? " (quick)" : "");

  // BGRA to NV12.
  std::vector<std::uint8_t> nv(NV12Size(W, H));
  std::vector<std::uint8_t> copy(src.size());
  double floor = timeIt([&] { std::memcpy(copy.data(), src.data(), src.size()); });
  double nvOne = timeIt([&] { BGRAToNV12Rows(src, W * 4, W, H, nv, 0, H, nullptr); });
  double nvPool = timeIt([&] { BGRAToNV12Rows(src, W * 4, W, H, nv, 0, H, &pool); });
  double nvPart = timeIt([&] { BGRAToNV12Rows(src, W * 4, W, H, nv, 499, 555, &pool); });
  std::printf("BGRA -> NV12\n");
  line("memcpy of the source bytes (floor)", floor, floor, "floor");
#ifdef FL_HAVE_LIBYUV
  std::vector<std::uint8_t> yuvOut(NV12Size(W, H));
  double yuv = timeIt([&] { libyuv::ARGBToNV12(src.data(), W * 4, yuvOut.data(), W, yuvOut.data() + W * H, W, W, H); });
  line("libyuv ARGBToNV12, one thread", yuv, yuv, "libyuv");
  line("ours, one thread", nvOne, yuv, "libyuv");
#endif
  line("ours, one thread", nvOne, floor, "floor");
  line("ours, with the workers", nvPool, floor, "floor");
  line("ours, 5% of the rows (54 + margin)", nvPart, nvOne, "of a full frame, one thread");
  line("ours, 5% of the rows (54 + margin)", nvPart, nvPool, "of a full frame, workers");

  // Bilinear scaling to 0.75.
  const int DW = 1440, DH = 810;
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(DW) * DH * 4);
  resampler rs = newResampler(W, H, DW, DH);
  double scOne = timeIt([&] { rs.scale(dst, src, W * 4, 0, H, nullptr); });
  double scPool = timeIt([&] { rs.scale(dst, src, W * 4, 0, H, &pool); });
  double scPart = timeIt([&] { rs.scale(dst, src, W * 4, 499, 555, &pool); });
  std::printf("Scaling %dx%d -> %dx%d\n", W, H, DW, DH);
#ifdef FL_HAVE_LIBYUV
  std::vector<std::uint8_t> yuvDst(dst.size());
  double yuvScale = timeIt(
      [&] { libyuv::ARGBScale(src.data(), W * 4, W, H, yuvDst.data(), DW * 4, DW, DH, libyuv::kFilterBilinear); });
  line("libyuv ARGBScale bilinear, one thread", yuvScale, yuvScale, "libyuv");
  line("ours, one thread", scOne, yuvScale, "libyuv");
  line("ours, with the workers", scPool, yuvScale, "libyuv");
#else
  line("ours, one thread", scOne, scOne, "");
  line("ours, with the workers", scPool, scOne, "of one thread");
#endif
  line("ours, 5% of the rows (54 + margin)", scPart, scOne, "of a full frame, one thread");
  line("ours, 5% of the rows (54 + margin)", scPart, scPool, "of a full frame, workers");

  // JPEG at quality 60.
  Frame f;
  f.Width = W;
  f.Height = H;
  f.Stride = W * 4;
  f.BGRA = src;
  JPEGEncoder enc(60);
  std::size_t ourBytes = 0, directBytes = 0;
  double jpegOurs = timeIt([&] { ourBytes = enc.Encode(f, false)->Data.size(); });
  std::vector<std::uint8_t> out(8 << 20);
  double jpegDirect = timeIt([&] { directBytes = directJPEG(src, W, H, 60, out); });
  double toRGBA = timeIt([&] { BGRAToRGBA(src.data(), W * 4, W, copy.data(), 0, H); });
  std::printf("JPEG quality 60\n");
  line("libjpeg-turbo directly on BGRA", jpegDirect, jpegDirect, "direct");
  line("JPEGEncoder (BGRA -> RGBA, encode, copy)", jpegOurs, jpegDirect, "direct");
  line("  of which BGRA -> RGBA", toRGBA, jpegDirect, "direct");
  std::printf("  sizes: %zu bytes ours, %zu direct\n", ourBytes, directBytes);
  return 0;
}
