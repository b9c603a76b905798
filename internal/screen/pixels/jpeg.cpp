#include "internal/screen/pixels/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "internal/screen/pixels/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define FL_X86 1
#endif

namespace fernlight::screen {

namespace {

// Blue and red swap places, green stays, alpha becomes 255.
inline std::uint32_t swapPixel(std::uint32_t p) {
  return (p & 0x0000FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16) | 0xFF000000u;
}

void rowScalar(const std::uint8_t* s, std::uint8_t* d, int from, int w) {
  for (int x = from; x < w; ++x) {
    std::uint32_t p;
    std::memcpy(&p, s + static_cast<std::size_t>(x) * 4, 4);
    p = swapPixel(p);
    std::memcpy(d + static_cast<std::size_t>(x) * 4, &p, 4);
  }
}

#ifdef FL_X86
void rowSSE2(const std::uint8_t* s, std::uint8_t* d, int w) {
  const __m128i green = _mm_set1_epi32(0x0000FF00), low = _mm_set1_epi32(0xFF);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
    __m128i o = _mm_or_si128(_mm_and_si128(p, green), _mm_and_si128(_mm_srli_epi32(p, 16), low));
    o = _mm_or_si128(o, _mm_or_si128(_mm_slli_epi32(_mm_and_si128(p, low), 16), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), o);
  }
  rowScalar(s, d, x, w);
}

__attribute__((target("avx2"))) void rowAVX2(const std::uint8_t* s, std::uint8_t* d, int w) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x * 4), _mm256_or_si256(_mm256_shuffle_epi8(p, order), alpha));
  }
  rowScalar(s, d, x, w);
}
#endif

// libjpeg reports errors through a callback that must not return; it jumps
// back to the compress call with the library's message.
struct errorSink {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<errorSink*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}
void onMessage(j_common_ptr, int) {}  // warnings and traces are not wanted

// The destination writes into a growable buffer that keeps its capacity.
struct vectorDest {
  jpeg_destination_mgr mgr;
  std::vector<std::uint8_t>* buf;
};

void destInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<vectorDest*>(c->dest);
  d->buf->resize(std::max<std::size_t>(d->buf->capacity(), 64 * 1024));
  d->mgr.next_output_byte = d->buf->data();
  d->mgr.free_in_buffer = d->buf->size();
}
boolean destGrow(j_compress_ptr c) {
  auto* d = reinterpret_cast<vectorDest*>(c->dest);
  std::size_t used = d->buf->size();
  d->buf->resize(used * 2);
  d->mgr.next_output_byte = d->buf->data() + used;
  d->mgr.free_in_buffer = d->buf->size() - used;
  return TRUE;
}
void destTerm(j_compress_ptr c) {
  auto* d = reinterpret_cast<vectorDest*>(c->dest);
  d->buf->resize(d->buf->size() - d->mgr.free_in_buffer);
}

// Fills rows [y0, y1) of the picture just before they are compressed, so that
// they are still in the cache when the library reads them.
using rowFiller = void (*)(void* ctx, int y0, int y1);

// Only plain C data lives in this frame, so the error jump skips no destructor.
bool compress(const std::uint8_t* rgba, int w, int h, int quality, std::vector<std::uint8_t>* out, char* message,
              rowFiller fill, void* ctx) {
  jpeg_compress_struct c;
  errorSink err;
  vectorDest dest;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onError;
  err.mgr.emit_message = onMessage;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.text, sizeof err.text);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  dest.mgr.init_destination = destInit;
  dest.mgr.empty_output_buffer = destGrow;
  dest.mgr.term_destination = destTerm;
  dest.buf = out;
  c.dest = &dest.mgr;
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  // The defaults are baseline sequential YCbCr with 2x2 luma sampling (4:2:0)
  // and the Annex K Huffman tables; the quality scales the Annex K
  // quantisation tables, each entry kept within 1 to 255.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = FALSE;
  jpeg_start_compress(&c, TRUE);
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[16];
    JDIMENSION n = 0;
    for (; n < 16 && c.next_scanline + n < c.image_height; ++n) {
      rows[n] = const_cast<JSAMPROW>(rgba + (c.next_scanline + n) * rowBytes);
    }
    if (fill) fill(ctx, static_cast<int>(c.next_scanline), static_cast<int>(c.next_scanline + n));
    jpeg_write_scanlines(&c, rows, n);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

void BGRAToRGBA(const std::uint8_t* src, int stride, int w, std::uint8_t* dst, int y0, int y1) {
  const SimdLevel level = ActiveSimd();
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* s = src + static_cast<std::size_t>(y) * stride;
    std::uint8_t* d = dst + static_cast<std::size_t>(y) * w * 4;
#ifdef FL_X86
    if (level == SimdLevel::AVX2) {
      rowAVX2(s, d, w);
      continue;
    }
    if (level == SimdLevel::SSE2) {
      rowSSE2(s, d, w);
      continue;
    }
#endif
    (void)level;
    rowScalar(s, d, 0, w);
  }
}

JPEGEncoder::JPEGEncoder(int quality) : quality_(std::clamp(quality, 1, 100)) {}

std::unique_ptr<JPEGEncoder> NewJPEGEncoder(int quality) { return std::make_unique<JPEGEncoder>(quality); }

void JPEGEncoder::SetQuality(int quality) {
  if (quality >= 1 && quality <= 100) quality_ = quality;
}

base::Result<EncodeOutput> JPEGEncoder::Encode(const Frame& f, bool) {
  // A frame whose pixels do not cover its size would be read out of bounds.
  const std::size_t rowBytes = f.Width > 0 ? static_cast<std::size_t>(f.Width) * 4 : 0;
  if (f.Width < 0 || f.Height < 0 ||
      (f.Width > 0 && f.Height > 0 &&
       (f.Stride < 0 || static_cast<std::size_t>(f.Stride) < rowBytes ||
        f.BGRA.size() < static_cast<std::size_t>(f.Height - 1) * f.Stride + rowBytes))) {
    return base::Fail(base::NewError("jpeg: the frame's pixels do not cover its size"));
  }
  if (!img_ || img_->W != f.Width || img_->H != f.Height) {
    img_ = std::make_unique<picture>();
    img_->W = f.Width;
    img_->H = f.Height;
    img_->RGBA.resize(rowBytes * static_cast<std::size_t>(f.Height));
  }
  // Every row is converted, chunk by chunk as the compressor reaches it.
  struct source {
    const Frame* f;
    std::uint8_t* dst;
  } src{&f, img_->RGBA.data()};
  return encode(
      [](void* ctx, int y0, int y1) {
        auto* s = static_cast<source*>(ctx);
        BGRAToRGBA(s->f->BGRA.data(), s->f->Stride, s->f->Width, s->dst, y0, y1);
      },
      &src);
}

base::Result<EncodeOutput> JPEGEncoder::EncodeLast() {
  if (!img_) return EncodeOutput{};
  return encode(nullptr, nullptr);
}

base::Result<EncodeOutput> JPEGEncoder::encode(void (*fill)(void*, int, int), void* ctx) {
  buf_.clear();
  char message[JMSG_LENGTH_MAX] = {};
  if (!compress(img_->RGBA.data(), img_->W, img_->H, quality_, &buf_, message, fill, ctx)) {
    return base::Fail(base::NewError(message));
  }
  EncodeOutput out;
  out.Data.assign(buf_.begin(), buf_.end());
  out.Key = true;
  return out;
}

}  // namespace fernlight::screen
