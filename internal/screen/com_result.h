// What the screen package's Windows code shares about the system's answers: COM
// result codes as error values with the names the logs need, the RECT record, and
// the pure halves of the desktop and session probes (desktop_probe_windows.h has
// the calls), kept portable so that their rules are tested everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// A COM result code as an error. Negative as a signed 32-bit number: a failure.
class hresult final : public base::ErrorBase {
 public:
  explicit hresult(std::uint32_t code) : code_(code) {}
  // The name of a code the capture and encoder paths meet, else "HRESULT 0x%08X".
  std::string Text() const override;
  std::uint32_t Code() const { return code_; }

 private:
  std::uint32_t code_;
};

// The text of hresult(code).
std::string hresultText(std::uint32_t code);
// hresult(code) as an error value.
base::Error hresultFailure(std::uint32_t code);
// "op: <name>", wrapping hresultFailure(code).
base::Error hresultFailure(std::string_view op, std::uint32_t code);
// An error whose text is before + cause's text + after and which wraps cause, as
// "%w: detail" and "prefix: %w" print it.
base::Error wrapText(std::string_view before, base::Error cause, std::string_view after);

inline bool hresultFailed(std::uint32_t code) { return static_cast<std::int32_t>(code) < 0; }

// The codes the screen package tells apart.
inline constexpr std::uint32_t kEAccessDenied = 0x80070005;
inline constexpr std::uint32_t kDXGIErrorUnsupported = 0x887A0004;
inline constexpr std::uint32_t kDXGIErrorNotCurrentlyAvailable = 0x887A0022;
inline constexpr std::uint32_t kDXGIErrorAccessLost = 0x887A0026;
inline constexpr std::uint32_t kDXGIErrorWaitTimeout = 0x887A0027;
inline constexpr std::uint32_t kDXGIErrorSessionDisconnected = 0x887A0028;
inline constexpr std::uint32_t kMFETransformStreamChange = 0xC00D6D61;
inline constexpr std::uint32_t kMFETransformNeedMoreInput = 0xC00D6D72;

// The Windows RECT: right and bottom exclusive.
struct rect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const rect&, const rect&) = default;
};

// The desktop probe's answers: after OpenInputDesktop failed with this system error
// code, and for the input desktop's name (UTF-8; nullopt when it could not be read).
DesktopState desktopAfterOpenFailure(std::uint32_t systemError);
DesktopState desktopForName(std::optional<std::string_view> name);

// The word for a terminal-services connect state; nullopt (not readable) is "unknown".
std::string_view sessionStateWord(std::optional<std::uint32_t> state);

// A monitor's scale from GetDpiForMonitor's result code and horizontal DPI.
double scaleForDPI(std::int32_t result, std::uint32_t dpiX);

}  // namespace fernlight::screen
