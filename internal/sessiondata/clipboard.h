// The computer's clipboard as the session-data handler uses it: text only.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::sessiondata {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as UTF-8; empty when it holds no text.
  virtual base::Result<std::string> ReadText() = 0;
  virtual base::Error WriteText(std::string_view text) = 0;
};

}  // namespace fernlight::sessiondata
