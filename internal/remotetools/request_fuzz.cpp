// libFuzzer target for the remote-tools request parser. Beyond "no crash" it
// checks:
// - a refusal is a validation error (or a registry refusal) with a sentence;
// - an accepted request names a known operation and passes again unchanged;
// - an accepted request's text never exceeds the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/base/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/remotetools/errors.h"
#include "internal/remotetools/request.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;

constexpr auto& broken = base::InvariantBroken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = Parse(input);
  if (!r) {
    const base::Error& err = r.error();
    if (!err.Is(ErrBadRequest) && codeOf(err) != "refused_key") broken("a refusal that is no request error", input);
    if (stripBadRequest(err.Text()).empty()) broken("a refusal without a sentence", input);
    return 0;
  }
  if (size > kMaxRequest) broken("an oversized request was accepted", input);
  if (!FindOp(r->Op)) broken("an unknown operation was accepted", input);
  if (OpHasID(r->Op) && (r->ID < 1 || r->ID > 2147483647)) broken("an id out of range was accepted", input);
  auto again = Parse(input);
  if (!again || again->Op != r->Op || again->ID != r->ID || again->Path != r->Path) {
    broken("the same text parsed differently", input);
  }
  return 0;
}
