// BGRA to NV12 (BT.601 video range) for the H.264 encoder, a range of rows at a
// time, into a picture the encoder keeps between calls so that only the rows
// that changed are converted again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/screen/pixels/row_pool.h"

namespace fernlight::screen {

// Bytes of the NV12 picture for a w x h source: the size rounded up to even,
// luma plane then interleaved U, V plane.
std::size_t NV12Size(int w, int h);

// Converts the BGRA rows [y0, y1) of a w x h picture (widened to whole chroma
// rows, clamped to the picture) into nv12, which must hold NV12Size(w, h)
// bytes; bytes of rows outside the range keep their contents. Buffers too
// small for the sizes are left untouched.
void BGRAToNV12Rows(std::span<const std::uint8_t> src, int stride, int w, int h, std::span<std::uint8_t> nv12, int y0,
                    int y1, RowPool* pool = nullptr);

// Converts the chroma rows [cy0, cy1) of one picture into the two planes; cw is
// the chroma width. Each worker runs it on its own run of rows.
void convertRows(const std::uint8_t* src, int stride, int w, int h, std::uint8_t* luma, std::uint8_t* chroma, int cw,
                 int cy0, int cy1);

// How the chroma rows [cy0, cy1) are cut among the workers: no runs (the
// caller converts them all) below 64 rows or with fewer than 1 processor,
// else min(processors, 8) runs of equal length, empty ones left out.
RowParts nv12Runs(int cy0, int cy1, int processors);

}  // namespace fernlight::screen
