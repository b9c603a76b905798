// The session notice bar as the caller describes it: texts, mode, buttons, theme,
// the two palettes, the state dots, font families and glyphs. Platform-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace fernlight::notice {

// What the session is doing, as the bar shows it.
struct Mode {
  bool Recording = false;  // the session is being recorded
  bool AI = false;         // the AI assistant is using the mouse and keyboard
  bool Reconnecting = false;

  // The mode as it travels in a window message: 1 Recording, 2 AI, 4 Reconnecting.
  std::uint32_t Bits() const;
  static Mode FromBits(std::uint64_t bits);

  friend bool operator==(const Mode&, const Mode&) = default;
};

// The status text of a mode.
std::string Status(const Mode& m);

// 0 plain, 1 chat (a chat glyph before the label), 2 end (red stop symbol and red
// colours). Any other value is drawn and handled as 0.
using ButtonKind = int;
inline constexpr ButtonKind kPlainButton = 0;
inline constexpr ButtonKind kChatButton = 1;
inline constexpr ButtonKind kEndButton = 2;

struct Button {
  std::string Label;
  ButtonKind Kind = kPlainButton;
  std::function<void()> OnClick;  // may be empty: the click then does nothing
};

// 0 follow the system setting, 1 light, 2 dark; any other value follows the system.
using Theme = int;

// The system's apps-use-light-theme value, or nothing when it cannot be read.
using ThemeReader = std::function<std::optional<std::uint32_t>()>;

// Whether theme draws dark: 1 never, 2 always, otherwise exactly when reader is
// present and reads 0.
bool Dark(Theme theme, const ThemeReader& reader);

// What the caller hands to Show.
struct Spec {
  std::string Title;       // the bar window's title; never drawn
  std::string Company;     // omitted with its divider when blank
  std::string Technician;  // omitted with its divider and glyph when blank
  notice::Mode Mode;
  std::vector<Button> Buttons;    // left to right
  std::function<void()> OnClose;  // the system asked the bar's window to close
  notice::Theme Theme = 0;
  ThemeReader ReadTheme;                // empty: the system's setting
  int DPI = 0;                          // 0 or less: the window's DPI, followed when it changes
  std::function<base::MonoTime()> Now;  // empty: the system's monotonic clock
};

struct RGB {
  std::uint8_t R = 0, G = 0, B = 0;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// An opaque 0xAARRGGBB colour.
constexpr std::uint32_t ARGB(RGB c) {
  return 0xFF000000u | (std::uint32_t(c.R) << 16) | (std::uint32_t(c.G) << 8) | std::uint32_t(c.B);
}

// A colour drawn with its own alpha.
struct RGBA {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  constexpr std::uint32_t ARGB() const {
    return (std::uint32_t(A) << 24) | (std::uint32_t(R) << 16) | (std::uint32_t(G) << 8) | std::uint32_t(B);
  }
};

struct Palette {
  RGB Background;
  RGB Border;
  RGB Text;
  RGB Muted;
  RGB Divider;
  RGB ButtonBorder;
  RGB ButtonFill;
  RGB ChatIcon;
  RGB EndText;
  RGB EndBorder;
  RGB EndFill;
  RGB EndIcon;
  RGBA Hover;
};

extern const Palette LightPalette;
extern const Palette DarkPalette;
const Palette& PaletteFor(bool dark);

inline constexpr RGB DotConnected{0x22, 0xC5, 0x5E};
inline constexpr RGB DotRecording{0xEF, 0x44, 0x44};
inline constexpr RGB DotAI{0x3B, 0x82, 0xF6};
inline constexpr RGB DotReconnecting{0xF5, 0x9E, 0x0B};

// The state dots of a mode; the first is drawn rightmost.
std::vector<RGB> Dots(const Mode& m);

// Font families, each list tried in order.
extern const std::vector<std::string_view> TextFamilies;
extern const std::vector<std::string_view> SemiboldFamilies;
extern const std::vector<std::string_view> IconFamilies;

// Code points in the icon font.
inline constexpr char32_t GlyphMonitor = 0xE7F4;
inline constexpr char32_t GlyphPerson = 0xE77B;
inline constexpr char32_t GlyphChat = 0xE8BD;
inline constexpr char32_t GlyphMinimise = 0xE921;

// s as it may be shown on one line: control characters, line and paragraph
// separators and the bidirectional formatting characters (which could reorder what
// the person reads) become U+FFFD, as does invalid UTF-8.
std::string ShowableText(std::string_view s);

// s cut to at most max characters; a cut text ends in U+2026 within that count.
std::string CutText(std::string_view s, std::size_t max);

}  // namespace fernlight::notice
