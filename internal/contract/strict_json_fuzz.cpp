// libFuzzer target for ParseStrictJSON. Beyond "no crash" it checks:
// - a value that was read, written and read again is the same value, and
//   writing it twice gives the same text;
// - every value's raw span, read on its own, gives that value again;
// - the lenient reader accepts what the strict one accepts, with the same result;
// - a refusal is a coded Error with one of the two codes and a message from
//   the table, its offset inside the input, and "invalid UTF-8" exactly when
//   the input is not UTF-8.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace {

using namespace fernlight;

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, base::Quote(input).c_str(), detail.c_str());
  std::abort();
}

constexpr std::string_view kReasons[] = {
    "trailing content",
    "nesting too deep",
    "unexpected end",
    "bad number",
    "number out of range",
    "unexpected token",
    "expected key",
    "expected colon",
    "expected comma or closing brace",
    "expected comma or closing bracket",
    "unterminated string",
    "control character in string",
    "bad escape",
    "bad unicode escape",
    "lone surrogate in string",
};

void checkRefusal(std::string_view input, const base::Error& err) {
  const auto* e = err.As<contract::Error>();
  if (!e) broken("refusal is not a contract::Error", input, err.Text());
  if (err.Text() != e->Code + ": " + e->Msg) broken("error text is not code: message", input, err.Text());
  const bool utf8 = base::ValidUTF8(input);
  if (e->Code == contract::kDuplicateKey) {
    if (!utf8) broken("duplicate key reported for invalid UTF-8", input, e->Msg);
    if (!e->Msg.starts_with("duplicate key \"") || !e->Msg.ends_with("\""))
      broken("bad duplicate message", input, e->Msg);
    return;
  }
  if (e->Code != contract::kMalformedJSON) broken("unknown code", input, e->Code);
  if (e->Msg == "invalid UTF-8") {
    if (utf8) broken("valid UTF-8 refused as invalid", input);
    return;
  }
  if (!utf8) broken("invalid UTF-8 not reported first", input, e->Msg);
  const auto at = e->Msg.rfind(" at offset ");
  if (at == std::string::npos) broken("message without offset", input, e->Msg);
  const std::string_view reason = std::string_view(e->Msg).substr(0, at);
  bool known = false;
  for (auto r : kReasons) known = known || r == reason;
  if (!known) broken("reason not in the table", input, e->Msg);
  const std::string_view digits = std::string_view(e->Msg).substr(at + 11);
  std::size_t offset = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) broken("bad offset", input, e->Msg);
  if (offset > input.size()) broken("offset past the input", input, e->Msg);
  if ((reason == "unexpected end" || reason == "unterminated string") && offset != input.size()) {
    broken("end fault not at the input length", input, e->Msg);
  }
}

// Each value's own bytes read back as that value.
void checkSpans(std::string_view input, const contract::Value& v, int budget) {
  if (budget <= 0) return;
  const std::string_view raw = v.Raw(input);
  auto again = contract::ParseStrictJSON(raw);
  if (!again || !(*again == v)) broken("raw span does not read back", input, std::string(raw));
  for (const auto& e : v.Elements()) checkSpans(input, e, budget - 1);
  for (const auto& m : v.Members()) checkSpans(input, m.value, budget - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = contract::ParseStrictJSON(input);
  if (!v) {
    checkRefusal(input, v.error());
    return 0;
  }
  for (bool html : {true, false}) {
    const std::string text = contract::Write(*v, {.escape_html = html});
    auto again = contract::ParseStrictJSON(text);
    if (!again) broken("written text does not read back", input, text + "\n" + again.error().Text());
    if (!(*again == *v)) broken("value changed by writing", input, text);
    if (contract::Write(*again, {.escape_html = html}) != text) broken("writing is not stable", input, text);
  }
  checkSpans(input, *v, 3);
  auto lenient = contract::ParseJSON(input);
  if (!lenient) broken("lenient reader refuses strict input", input, lenient.error().Text());
  if (!(*lenient == *v)) broken("lenient reader reads strict input differently", input);
  return 0;
}
