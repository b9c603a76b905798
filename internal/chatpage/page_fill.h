// The page's assembly, shared by the build step that inlines it and by the tests:
// line ends, the stylesheet with its fonts, the policy and the placeholders.
// Header-only and standard C++ alone, so that the build's host tool takes it too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernlight::chatpage {

// Every CR LF and then every remaining lone CR turned into LF.
inline std::string normaliseLineEnds(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r') {
      out.push_back(in[i]);
    } else if (i + 1 < in.size() && in[i + 1] == '\n') {
      continue;  // the LF follows
    } else {
      out.push_back('\n');
    }
  }
  return out;
}

// The font faces (their files as base64), the stylesheet and the rule that puts
// Inter first.
inline std::string pageCSSFrom(std::string_view regularBase64, std::string_view semiboldBase64,
                               std::string_view sheet) {
  std::string css;
  css += "@font-face{font-family:Inter;src:url(data:font/woff2;base64,";
  css += regularBase64;
  css += ") format('woff2');font-weight:400}@font-face{font-family:Inter;src:url(data:font/woff2;base64,";
  css += semiboldBase64;
  css += ") format('woff2');font-weight:600}";
  css += sheet;
  css += "\nbody{font-family:Inter,\"Segoe UI\",system-ui,sans-serif}";
  return css;
}

// The policy: only the inlined script and stylesheet, by their hashes
// ("'sha256-...'"), and fonts from data URLs.
inline std::string policyFrom(std::string_view scriptHash, std::string_view styleHash) {
  const std::string directives[] = {
      "default-src 'none'",
      "script-src " + std::string(scriptHash),
      "style-src " + std::string(styleHash),
      "img-src 'none'",
      "connect-src 'none'",
      "font-src data:",
      "media-src 'none'",
      "form-action 'none'",
      "frame-src 'none'",
      "base-uri 'none'",
      "object-src 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Replaces each placeholder by its text in one pass from left to right; what is
// put in is not searched again.
inline std::string fillPlaceholders(std::string_view skeleton,
                                    const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < skeleton.size()) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (skeleton.substr(i, key.size()) == key) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(skeleton[i++]);
  }
  return out;
}

}  // namespace fernlight::chatpage
