#include "cmd/kt-fernlight/supportcode/support_code.h"

#include "internal/base/text.h"

namespace fernlight::app {
namespace {

constexpr std::string_view kExePrefix = "VarnaskFernlight";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches "(?i)^VarnaskFernlight[-_ ]?([0-9]{6})(?:[^0-9]|$)" against one path element.
// Letter case is compared the way Unicode simple folding does, so the Kelvin sign
// stands for k and the long s for s, as a case-insensitive pattern would have it.
std::string matchExeCode(std::string_view element) {
  size_t pos = 0;
  for (char want : kExePrefix) {
    base::DecodedRune r = base::DecodeRune(element, pos);
    if (r.size == 0) return {};
    std::string got;
    base::AppendUTF8(got, r.rune);
    if (!base::EqualFold(got, std::string_view(&want, 1))) return {};
    pos += r.size;
  }
  if (pos < element.size() && (element[pos] == '-' || element[pos] == '_' || element[pos] == ' ')) {
    // The separator is optional: try with it first, as leftmost-first matching does,
    // and without it (a separator can never be a digit, so that branch fails anyway).
    ++pos;
  }
  if (element.size() - pos < 6) return {};
  for (size_t i = 0; i < 6; ++i) {
    if (!isDigit(element[pos + i])) return {};
  }
  if (pos + 6 < element.size() && isDigit(element[pos + 6])) return {};
  return std::string(element.substr(pos, 6));
}

bool endsWithApp(std::string_view element) {
  std::string lower = base::ASCIILower(element);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".app") == 0;
}

}  // namespace

int bundleIndex(const std::vector<std::string_view>& elements) {
  for (int i = int(elements.size()) - 2; i >= 0; --i) {
    if (endsWithApp(elements[i]) && elements[i + 1] == "Contents") return i;
  }
  return -1;
}

std::string codeFromPath(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) elements.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (elements.empty()) return {};
  if (std::string code = matchExeCode(elements.back()); !code.empty()) return code;
  if (int b = bundleIndex(elements); b >= 0) return matchExeCode(elements[b]);
  return {};
}

std::string normaliseCode(std::string_view typed) {
  std::string code;
  for (char c : base::TrimSpace(typed)) {
    if (c != ' ' && c != '-' && c != '\t') code.push_back(c);
  }
  if (code.size() != 6) return {};
  for (char c : code) {
    if (!isDigit(c)) return {};
  }
  return code;
}

}  // namespace fernlight::app
