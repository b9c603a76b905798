// libFuzzer target for the remote-tools request parser, with the checks each
// area adds. Beyond "no crash" it checks:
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
#include "internal/remotetools/consoles/console.h"
#include "internal/remotetools/eventlogs/log_list.h"
#include "internal/remotetools/files/files.h"
#include "internal/remotetools/processes/processes.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/protocol/request.h"
#include "internal/remotetools/registry/registry.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;

constexpr auto& broken = base::InvariantBroken;

// Parse, then the check of the request's area, as a session runs them.
base::Result<Request> parseChecked(std::string_view input) {
  auto r = Parse(input);
  if (!r) return r;
  for (auto areaCheck : {checkFileRequest, checkConsoleRequest, checkProcessRequest, checkEvents, checkRegistry}) {
    if (base::Error err = areaCheck(*r)) return base::Fail(err);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = parseChecked(input);
  if (!r) {
    const base::Error& err = r.error();
    if (!err.Is(ErrBadRequest) && codeOf(err) != "refused_key") broken("a refusal that is no request error", input);
    if (stripBadRequest(err.Text()).empty()) broken("a refusal without a sentence", input);
    return 0;
  }
  if (size > kMaxRequest) broken("an oversized request was accepted", input);
  if (!FindOp(r->Op)) broken("an unknown operation was accepted", input);
  if (OpHasID(r->Op) && (r->ID < 1 || r->ID > 2147483647)) broken("an id out of range was accepted", input);
  auto again = parseChecked(input);
  if (!again || again->Op != r->Op || again->ID != r->ID || again->Path != r->Path) {
    broken("the same text parsed differently", input);
  }
  return 0;
}
