// UTF-8, the program's text, and UTF-16 in wchar_t, the system's. Invalid UTF-8
// becomes U+FFFD, one per bad byte, and so do lone surrogates the other way
// (base::UTF8ToUTF16 and base::UTF16ToUTF8 do the work).
#pragma once

#include <string>
#include <string_view>

namespace fernlight::win {

std::wstring ToWide(std::string_view utf8);
std::string ToUTF8(std::wstring_view wide);
// A null pointer is the empty text.
std::string ToUTF8(const wchar_t* wide);

}  // namespace fernlight::win
