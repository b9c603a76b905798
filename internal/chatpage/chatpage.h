// The chat page that the chat host shows: one self-contained document whose
// policy admits only its own inlined script and stylesheet. The build inlines
// it and hashes the inlined texts (page_build), so page and policy always agree.
#pragma once

#include <string>
#include <string_view>

namespace fernlight::chatpage {

// The finished document.
std::string_view SessionHTML();
// Its Content-Security-Policy.
std::string_view SessionPolicy();
// "'sha256-" + base64 of the SHA-256 digest of text + "'", as a policy names a source.
std::string SourceHash(std::string_view text);

// A built-in file by name (text with LF line ends); a name missing from the build
// stops the program.
std::string_view read(std::string_view name);
// The stylesheet as inlined: the font faces, session.css and the font rule.
std::string_view pageCSS();

}  // namespace fernlight::chatpage
