// Text helpers: UTF-8 and UTF-16 conversion and Go-style %q quoting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fernlight::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  int size;       // bytes consumed: 1 for an invalid sequence, 0 only at the end
};

// Decodes the character at s[pos]. Overlong forms, encoded surrogates and values
// above U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

bool ValidUTF8(std::string_view s);

// The longest start of s of at most max bytes that does not end inside a
// character (a sequence of more than four bytes that never starts is cut at max).
std::string_view CutUTF8(std::string_view s, size_t max);

// Appends the UTF-8 form of r (kReplacementChar for surrogates and values past U+10FFFF).
void AppendUTF8(std::string& out, char32_t r);

// Invalid UTF-8 becomes U+FFFD, one per bad byte.
std::u16string UTF8ToUTF16(std::string_view s);
// Lone surrogates become U+FFFD.
std::string UTF16ToUTF8(std::u16string_view s);

// Whether r is printed as itself by Quote: graphic characters and the space;
// controls, format characters, separators other than space, surrogates and
// non-characters are escaped.
bool IsPrint(char32_t r);

// The text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (\a \b \f \n \r \t \v, \xNN for bytes that are not
// UTF-8, \uNNNN and \UNNNNNNNN otherwise).
std::string Quote(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
bool IsSpace(char32_t r);

// ASCII lower case; other bytes are left as they are.
std::string ASCIILower(std::string_view s);
// Compares without regard to letter case, the way Unicode simple folding does
// for ASCII and Latin-1/Latin Extended/Greek/Cyrillic letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace fernlight::base
