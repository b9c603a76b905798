#include "internal/notice/model.h"

#include "internal/base/text.h"

namespace fernlight::notice {

std::uint32_t Mode::Bits() const { return (Recording ? 1u : 0u) | (AI ? 2u : 0u) | (Reconnecting ? 4u : 0u); }

Mode Mode::FromBits(std::uint64_t bits) { return Mode{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0}; }

std::string Status(const Mode& m) {
  if (m.Reconnecting) return "Reconnecting\u2026";
  if (m.Recording && m.AI) return "Recording. Pemmo is using the mouse and keyboard";
  if (m.Recording) return "Recording";
  if (m.AI) return "Pemmo is using the mouse and keyboard";
  return "Support connected";
}

std::vector<RGB> Dots(const Mode& m) {
  std::vector<RGB> out;
  if (m.Reconnecting) {
    out.push_back(DotReconnecting);
    if (m.Recording) out.push_back(DotRecording);
    return out;
  }
  if (m.Recording) out.push_back(DotRecording);
  if (m.AI) out.push_back(DotAI);
  if (out.empty()) out.push_back(DotConnected);
  return out;
}

bool Dark(Theme theme, const ThemeReader& reader) {
  if (theme == 1) return false;
  if (theme == 2) return true;
  if (!reader) return false;
  const std::optional<std::uint32_t> v = reader();
  return v.has_value() && *v == 0;
}

const Palette LightPalette{
    .Background = {0xFF, 0xFF, 0xFF},
    .Border = {0xE3, 0xE6, 0xEB},
    .Text = {0x11, 0x18, 0x27},
    .Muted = {0x4B, 0x55, 0x63},
    .Divider = {0xE5, 0xE7, 0xEB},
    .ButtonBorder = {0xD9, 0xDD, 0xE3},
    .ButtonFill = {0xFF, 0xFF, 0xFF},
    .ChatIcon = {0x25, 0x63, 0xEB},
    .EndText = {0xDC, 0x26, 0x26},
    .EndBorder = {0xF2, 0xB8, 0xB5},
    .EndFill = {0xFF, 0xFF, 0xFF},
    .EndIcon = {0xDC, 0x26, 0x26},
    .Hover = {0xF3, 0xF4, 0xF6, 0xFF},
};

const Palette DarkPalette{
    .Background = {0x11, 0x18, 0x27},
    .Border = {0x2A, 0x33, 0x46},
    .Text = {0xE8, 0xEE, 0xFC},
    .Muted = {0xB4, 0xBE, 0xD2},
    .Divider = {0x2A, 0x33, 0x46},
    .ButtonBorder = {0x34, 0x3F, 0x56},
    .ButtonFill = {0x11, 0x18, 0x27},
    .ChatIcon = {0x60, 0xA5, 0xFA},
    .EndText = {0xF8, 0x71, 0x71},
    .EndBorder = {0x7F, 0x1D, 0x1D},
    .EndFill = {0x11, 0x18, 0x27},
    .EndIcon = {0xEF, 0x44, 0x44},
    .Hover = {0xFF, 0xFF, 0xFF, 0x0F},
};

const Palette& PaletteFor(bool dark) { return dark ? DarkPalette : LightPalette; }

const std::vector<std::string_view> TextFamilies{"Segoe UI Variable Text", "Segoe UI"};
const std::vector<std::string_view> SemiboldFamilies{"Segoe UI Variable Text Semibold", "Segoe UI Semibold"};
const std::vector<std::string_view> IconFamilies{"Segoe Fluent Icons", "Segoe MDL2 Assets"};

namespace {

bool hidden(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F || r == 0x2028 ||
         r == 0x2029 || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string ShowableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    base::AppendUTF8(out, hidden(d.rune) ? base::kReplacementChar : d.rune);
    i += std::size_t(d.size > 0 ? d.size : 1);
  }
  return out;
}

std::string CutText(std::string_view s, std::size_t max) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    const base::DecodedRune d = base::DecodeRune(s, i);
    i += std::size_t(d.size > 0 ? d.size : 1);
  }
  if (starts.size() <= max) return std::string(s);
  if (max == 0) return std::string();
  std::string out(s.substr(0, starts[max - 1]));
  out += "\u2026";
  return out;
}

}  // namespace fernlight::notice
