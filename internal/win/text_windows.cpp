#include "internal/win/text_windows.h"

#include "internal/base/text.h"

namespace fernlight::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's wide characters are UTF-16 code units");

std::wstring ToWide(std::string_view utf8) {
  const std::u16string u = base::UTF8ToUTF16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string ToUTF8(std::wstring_view wide) {
  // A copy rather than a cast: wchar_t and char16_t are distinct types to the optimiser.
  const std::u16string u(wide.begin(), wide.end());
  return base::UTF16ToUTF8(u);
}

std::string ToUTF8(const wchar_t* wide) { return wide ? ToUTF8(std::wstring_view(wide)) : std::string(); }

}  // namespace fernlight::win
