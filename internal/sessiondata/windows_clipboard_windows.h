// The Windows clipboard's Unicode text.
#pragma once

#include "internal/sessiondata/clipboard.h"

namespace fernlight::sessiondata {

// Keeps nothing between calls: each opens the clipboard, does its work and
// closes it again, on the caller's thread, blocking it for up to about a second
// while another program holds the clipboard.
class WindowsClipboard final : public Clipboard {
 public:
  base::Result<std::string> ReadText() override;
  base::Error WriteText(const std::string& text) override;
};

}  // namespace fernlight::sessiondata
