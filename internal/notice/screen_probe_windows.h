// Test helpers for window tests: the whole screen grabbed through GDI, pixel
// probes, and the picture kept as a PNG test artefact.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fernlight::notice {

struct Screenshot {
  int Width = 0, Height = 0;
  std::vector<std::uint32_t> Pixels;  // 0xRRGGBB, rows top to bottom

  std::uint32_t At(int x, int y) const;
  // Whether some pixel of the rectangle is within tolerance of rgb in every channel.
  bool Has(const RECT& r, std::uint32_t rgb, int tolerance = 8) const;
  // How many pixels of the rectangle are darker than the given luminance.
  int CountDarker(const RECT& r, int luminance) const;
};

// The primary screen as the user sees it now (BitBlt from the screen DC).
Screenshot GrabScreen();

// Saves the picture as <FERNLIGHT_ARTIFACTS or the temp folder>/<name>.png; the path.
std::string SavePNG(const Screenshot& s, std::string_view name);

// Whether two colours are within tolerance in every channel.
bool Near(std::uint32_t a, std::uint32_t b, int tolerance = 8);

// Processes this thread's messages and checks cond until it holds or limit passes.
// The default is only a bound against a hang: under Wine on a loaded machine a
// message box had not appeared 5 s after its button's click.
bool WaitUntil(const std::function<bool()>& cond, DWORD limitMs = 30000);

// A left click at the screen point through SendInput.
void ClickAt(int x, int y);
void MoveTo(int x, int y);

}  // namespace fernlight::notice
