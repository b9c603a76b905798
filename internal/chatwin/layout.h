// Where the native chat window and its controls go, in device pixels, from the
// scale (device pixels per dp, fixed when the window is made).
#pragma once

namespace fernlight::chatwin {

struct box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const box&) const = default;
};

// v dp in device pixels: the integer part of v × scale + 0.5.
int dp(double v, double scale);

// The window, 380 × 520 dp, 16 dp from the work area's right and bottom edges.
box windowPlace(const box& work, double scale);

// The header band (58 dp) and the footer band (56 dp) of a client area of width × height.
inline constexpr double kHeaderDp = 58, kFooterDp = 56;

struct controls {
  box transcript, inputBox, input, send;
};
// The transcript between the bands, the rounded input box in the middle of the
// footer with the Send button right of it, and the edit control inside the box.
controls layoutControls(int width, int height, double scale);

}  // namespace fernlight::chatwin
