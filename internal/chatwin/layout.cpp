#include "internal/chatwin/layout.h"

#include <algorithm>

namespace fernlight::chatwin {

int dp(double v, double scale) { return int(v * scale + 0.5); }

box windowPlace(const box& work, double scale) {
  const int w = dp(380, scale), h = dp(520, scale), margin = dp(16, scale);
  const int left = work.right - w - margin, top = work.bottom - h - margin;
  return box{left, top, left + w, top + h};
}

controls layoutControls(int W, int H, double scale) {
  const int inset = dp(10, scale), gap = dp(8, scale), header = dp(kHeaderDp, scale), footer = dp(kFooterDp, scale);
  controls c;
  c.transcript.left = inset;
  c.transcript.top = header + gap;
  c.transcript.right = inset + std::max(W - 2 * inset, 10);
  c.transcript.bottom = c.transcript.top + std::max(H - footer - header - 2 * gap, 10);
  const int boxH = dp(36, scale);
  c.inputBox.left = inset;
  c.inputBox.top = H + (footer - boxH) / 2 - footer;
  c.inputBox.bottom = c.inputBox.top + boxH;
  c.inputBox.right = std::max(W - 2 * inset - dp(72, scale), inset + dp(40, scale));
  const int inputH = dp(20, scale);
  c.input.left = c.inputBox.left + dp(12, scale);
  c.input.top = c.inputBox.top + (boxH - inputH) / 2;
  c.input.right = c.input.left + std::max(c.inputBox.width() - dp(20, scale), 10);
  c.input.bottom = c.input.top + inputH;
  c.send.left = c.inputBox.right + inset;
  c.send.top = c.inputBox.top;
  c.send.right = c.send.left + dp(72, scale);
  c.send.bottom = c.inputBox.bottom;
  return c;
}

}  // namespace fernlight::chatwin
