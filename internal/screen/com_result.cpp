#include "internal/screen/com_result.h"

#include <array>
#include <cstdio>
#include <memory>
#include <utility>

#include "internal/base/text.h"

namespace fernlight::screen {
namespace {

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 8> kNames{{
    {kEAccessDenied, "E_ACCESSDENIED"},
    {kDXGIErrorUnsupported, "DXGI_ERROR_UNSUPPORTED"},
    {kDXGIErrorNotCurrentlyAvailable, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
    {kDXGIErrorAccessLost, "DXGI_ERROR_ACCESS_LOST"},
    {kDXGIErrorWaitTimeout, "DXGI_ERROR_WAIT_TIMEOUT"},
    {kDXGIErrorSessionDisconnected, "DXGI_ERROR_SESSION_DISCONNECTED"},
    {kMFETransformStreamChange, "MF_E_TRANSFORM_STREAM_CHANGE"},
    {kMFETransformNeedMoreInput, "MF_E_TRANSFORM_NEED_MORE_INPUT"},
}};

constexpr std::array<std::string_view, 10> kSessionWords{
    "active", "connected", "connect_query", "shadow", "disconnected", "idle", "listen", "reset", "down", "init",
};

constexpr std::uint32_t kErrorAccessDenied = 5;

class aroundError final : public base::ErrorBase {
 public:
  aroundError(std::string before, base::Error cause, std::string after)
      : before_(std::move(before)), cause_(std::move(cause)), after_(std::move(after)) {}
  std::string Text() const override { return before_ + cause_.Text() + after_; }
  const base::Error* Cause() const override { return &cause_; }

 private:
  std::string before_;
  base::Error cause_;
  std::string after_;
};

}  // namespace

std::string hresultText(std::uint32_t code) {
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT 0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string hresult::Text() const { return hresultText(code_); }

base::Error hresultFailure(std::uint32_t code) { return base::Error(std::make_shared<hresult>(code)); }

base::Error hresultFailure(std::string_view op, std::uint32_t code) { return base::Wrap(op, hresultFailure(code)); }

base::Error wrapText(std::string_view before, base::Error cause, std::string_view after) {
  return base::Error(std::make_shared<aroundError>(std::string(before), std::move(cause), std::string(after)));
}

DesktopState desktopAfterOpenFailure(std::uint32_t systemError) {
  // Not being allowed to open the input desktop is what the secure desktop looks like.
  return systemError == kErrorAccessDenied ? DesktopSecure : DesktopUnknown;
}

DesktopState desktopForName(std::optional<std::string_view> name) {
  if (!name) return DesktopUnknown;
  return base::EqualFold(*name, "Default") ? DesktopNormal : DesktopSecure;
}

std::string_view sessionStateWord(std::optional<std::uint32_t> state) {
  if (!state || *state >= kSessionWords.size()) return "unknown";
  return kSessionWords[*state];
}

double scaleForDPI(std::int32_t result, std::uint32_t dpiX) {
  if (result != 0 || dpiX == 0) return 1.0;
  return static_cast<double>(dpiX) / 96.0;
}

}  // namespace fernlight::screen
