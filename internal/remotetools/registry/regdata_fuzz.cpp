// libFuzzer target for the registry path, name and data parsers. The first
// byte picks a value type, the rest is the text. Beyond "no crash" it checks
// that the text as a key or value name holding a line break is refused by the
// .reg writer, and that no other name written makes steps of its own; and,
// for text that is valid UTF-8, that:
// - every refusal is a request error (or the secret-key refusal) with a sentence;
// - an accepted path has a canonical hive and checked key names, and its text
//   form parses to the same path;
// - accepted names hold no control characters (key names no backslash);
// - typed data has the size and ending of its type, only settable types are
//   taken, and a value of it is written to a .reg text and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/registry/regfile.h"
#include "internal/remotetools/registry/registry.h"
#include "internal/remotetools/protocol/request.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;

constexpr auto& broken = base::InvariantBroken;

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void checkRefusal(const base::Error& err, std::string_view input) {
  if (!err.Is(ErrBadRequest) && codeOf(err) != "refused_key") broken("a refusal that is no request error", input);
  if (stripBadRequest(err.Text()).empty()) broken("a refusal without a sentence", input);
}

void checkRoundTrip(const std::vector<RegOp>& steps, std::string_view input) {
  auto text = FormatReg(steps);
  if (!text) broken("checked steps cannot be written", input);
  if (text->size() > kMaxRegText) return;  // long text data can outgrow what the reader takes
  auto back = ParseReg(*text);
  if (!back || *back != steps) broken("checked steps do not read back from their text", input);
}

// Any name, key or value, is refused for a line break and otherwise written
// so that its text reads back as the one step it was, or fails to read.
void checkAnyName(std::string_view name, std::string_view input) {
  const bool lineBreak = name.find_first_of("\r\n") != std::string_view::npos;
  const RegPath fixed{"HKEY_CURRENT_USER", {"Fuzz"}};
  const RegOp keyStep{"key", RegPath{"HKEY_CURRENT_USER", {"Fuzz", std::string(name)}}, {}};
  const RegOp valueStep{"value", fixed, {std::string(name), kRegBinary, "\x01"}};
  for (const std::vector<RegOp>& steps :
       {std::vector<RegOp>{keyStep}, std::vector<RegOp>{{"key", fixed, {}}, valueStep}}) {
    auto text = FormatReg(steps);
    if (!text) {
      if (!lineBreak || codeOf(text.error()) != "unsupported_value")
        broken("a name was refused for no line break", input);
      continue;
    }
    if (lineBreak) broken("a name with a line break was written", input);
    auto back = ParseReg(*text);
    if (!back) continue;
    if (back->size() != steps.size()) broken("a written name made steps of its own", input);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if ((*back)[i].Kind != steps[i].Kind) broken("a written name changed the kind of a step", input);
    }
    if (steps.size() == 2 && (*back)[1] != valueStep) broken("a written value name read back as another", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint32_t type = data[0] < 0xF0 ? data[0] % 13 : 42;
  const std::string_view text = input.substr(1);
  checkAnyName(text, input);
  if (!base::ValidUTF8(text)) {
    // Requests are strict JSON, whose strings are valid UTF-8; other bytes
    // only must not crash the parsers.
    base::Ignore(ParseRegPath(text), "only run");
    base::Ignore(ValidRegKeyName(text), "only run");
    base::Ignore(ValidRegValueName(text), "only run");
    base::Ignore(ParseRegData(type, text), "only run");
    return 0;
  }

  RegPath key{"HKEY_CURRENT_USER", {"Fuzz"}};
  if (auto p = ParseRegPath(text)) {
    bool known = false;
    for (std::string_view h :
         {"HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER"}) {
      known = known || p->Hive == h;
    }
    if (!known) broken("a path without a canonical hive", input);
    for (const auto& part : p->Parts) {
      if (ValidRegKeyName(part)) broken("a path with a key name that fails the name check", input);
    }
    if (refusedRegPath(*p)) broken("a secret key was accepted", input);
    auto again = ParseRegPath(p->String());
    if (!again || *again != *p) broken("a path's text form parses to another path", input);
    if (runeCount(p->String()) > 1024) broken("a path longer than the limit", input);
    checkRoundTrip({{"key", *p, {}}, {"delete_key", *p, {}}}, input);
    key = *p;
  } else {
    checkRefusal(p.error(), input);
  }

  if (base::Error err = ValidRegKeyName(text)) {
    checkRefusal(err, input);
  } else if (hasControl(text) || text.find('\\') != std::string_view::npos || text.empty()) {
    broken("a key name with a control character or a backslash passed", input);
  }
  const base::Error nameErr = ValidRegValueName(text);
  if (nameErr) {
    checkRefusal(nameErr, input);
  } else if (hasControl(text)) {
    broken("a value name with a control character passed", input);
  }

  auto bytes = ParseRegData(type, text);
  if (!bytes) {
    checkRefusal(bytes.error(), input);
    return 0;
  }
  if (!regTypeNumber(RegTypeName(type))) broken("data of a type that cannot be set", input);
  const std::string& b = *bytes;
  const bool endsInZeroUnit = b.size() >= 2 && b.size() % 2 == 0 && b[b.size() - 1] == 0 && b[b.size() - 2] == 0;
  switch (type) {
    case kRegDword:
      if (b.size() != 4) broken("a REG_DWORD that is not 4 bytes", input);
      break;
    case kRegQword:
      if (b.size() != 8) broken("a REG_QWORD that is not 8 bytes", input);
      break;
    case kRegSZ:
    case kRegExpandSZ:
      if (!endsInZeroUnit) broken("text without its terminating zero unit", input);
      if (utf16Bytes(regString(b), true) != b) broken("text that does not read back from its bytes", input);
      break;
    case kRegMultiSZ:
      if (!endsInZeroUnit) broken("a string list without its closing zero unit", input);
      break;
    default:
      if (b.size() * 2 > text.size()) broken("more bytes than hex digits", input);
  }
  const std::string name = nameErr ? std::string("v") : std::string(text);
  checkRoundTrip({{"key", key, {}}, {"value", key, {name, type, b}}, {"delete_value", key, {name, 0, {}}}}, input);
  return 0;
}
