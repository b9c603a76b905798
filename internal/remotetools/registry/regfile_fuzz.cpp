// libFuzzer target for the .reg reader. Beyond "no crash" it checks that:
// - a refusal is a file error with its line and a sentence, or a refused key;
// - what is read holds only checked paths, valid value names and no link
//   values, never more steps than the limit;
// - what is read is written without an error, and that text reads back to
//   the same steps (which are their own text steps) and is written again to
//   the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/fuzz_check.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/registry/regfile.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;

constexpr auto& broken = base::InvariantBroken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = ParseReg(input);
  if (!r) {
    const base::Error& err = r.error();
    if (const auto* pe = err.As<RegParseError>()) {
      const auto lines = std::count(input.begin(), input.end(), '\n') + 1;
      if (pe->Msg.empty()) broken("a file error without a sentence", input);
      if (pe->Line < 0 || pe->Line > lines || (pe->Line == 0 && size <= kMaxRegText)) {
        broken("a file error at a line the text does not have", input);
      }
      if (codeOf(err) != "invalid_reg_file") broken("a file error with another code", input);
    } else if (codeOf(err) != "refused_key" || !err.Text().starts_with("line ")) {
      broken("a refusal that is neither a file error nor a refused key at its line", input);
    }
    return 0;
  }
  if (size > kMaxRegText) broken("an oversized text was read", input);
  if (r->size() > kMaxRegSteps) broken("more steps than the limit", input);
  for (const RegOp& step : *r) {
    auto again = ParseRegPath(step.Path.String());
    if (!again || *again != step.Path) broken("a step's path is not its own checked form", input);
    if (step.Kind == "key" || step.Kind == "delete_key") continue;
    if (ValidRegValueName(step.Value.Name)) broken("a value name that fails the name check", input);
    if (step.Kind == "delete_value") continue;
    if (step.Kind != "value") broken("a step of unknown kind", input);
    if (step.Value.Type == kRegLink) broken("a link value was read", input);
  }
  auto text = FormatReg(*r);
  if (!text) broken("steps that were read cannot be written", input);
  // Short forms (HKCU, dword:0) grow when written; such a text may pass the size limit.
  if (text->size() > kMaxRegText) return 0;
  auto back = ParseReg(*text);
  if (!back) broken("the written text does not read", input);
  if (*back != *r) broken("written and read again, the steps changed", input);
  if (regTextSteps(*r) != *r) broken("the steps of a text are not its own text steps", input);
  auto twice = FormatReg(*back);
  if (!twice || *twice != *text) broken("the same steps were written differently", input);
  return 0;
}
