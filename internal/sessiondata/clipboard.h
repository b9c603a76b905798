// The computer's clipboard text as the session-data handler sees it, and the
// rules of its Windows form that need no system to check: how much is read,
// where a text ends, what cannot be written and how long a busy clipboard is
// waited for.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::sessiondata {

// Texts are UTF-8 both ways.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; the empty text when it holds none.
  virtual base::Result<std::string> ReadText() = 0;
  // Replaces the whole clipboard content with the text.
  virtual base::Error WriteText(const std::string& text) = 0;
};

// At most this many UTF-16 units are read: one more than the largest text the
// handler sends can ever take, so a longer one is still seen as too long.
inline constexpr std::size_t kMaxClipboardUnits = 1'048'577;

// The text of a clipboard block of UTF-16LE units: whole units only, up to the
// first NUL unit and at most kMaxClipboardUnits; unpaired surrogates become
// U+FFFD, so the result is valid UTF-8.
std::string ClipboardBlockText(const void* block, std::size_t bytes);

// The UTF-16 units of a text with the terminating NUL unit. A text holding a
// NUL character cannot be put on the clipboard whole and is refused.
base::Result<std::u16string> ClipboardUnits(std::string_view text);

// Opening a clipboard that another program holds is tried this often, with this
// wait after every failed attempt.
inline constexpr int kClipboardOpenAttempts = 20;
inline constexpr base::Duration kClipboardRetryWait = std::chrono::milliseconds(50);

// Calls open until it succeeds, kClipboardOpenAttempts times at most, calling
// wait after each failure (the last one too). False when every attempt failed.
bool OpenWithRetries(const std::function<bool()>& open, const std::function<void(base::Duration)>& wait);

extern const base::Error ErrClipboardBusy;  // "another program is using the clipboard"
extern const base::Error ErrClipboardNul;   // "the text holds a character the clipboard cannot take"

}  // namespace fernlight::sessiondata
