#include "internal/sessiondata/clipboard.h"

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

namespace fernlight::sessiondata {

const base::Error ErrClipboardBusy = base::NewError("another program is using the clipboard");
const base::Error ErrClipboardNul = base::NewError("the text holds a character the clipboard cannot take");

std::string ClipboardBlockText(const void* block, std::size_t bytes) {
  const std::size_t limit = std::min(bytes / 2, kMaxClipboardUnits);
  const auto* p = static_cast<const unsigned char*>(block);
  std::u16string units;
  for (std::size_t i = 0; i < limit; ++i) {
    // Little-endian on every system that has this clipboard; read by bytes, as
    // nothing promises the block's alignment.
    const char16_t u = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return base::UTF16ToUTF8(units);
}

base::Result<std::u16string> ClipboardUnits(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Fail(ErrClipboardNul);
  std::u16string units = base::UTF8ToUTF16(text);
  units.push_back(u'\0');
  return units;
}

bool OpenWithRetries(const std::function<bool()>& open, const std::function<void(base::Duration)>& wait) {
  for (int attempt = 0; attempt < kClipboardOpenAttempts; ++attempt) {
    if (open()) return true;
    wait(kClipboardRetryWait);
  }
  return false;
}

}  // namespace fernlight::sessiondata
