// libFuzzer target for the event XML reader and the record it makes. Beyond
// "no crash" it checks that a record's message is at most 4,096 bytes and the
// "..." of a cut, and that a message of valid UTF-8 stays valid when cut.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/remotetools/eventlogs/event_query.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;

constexpr auto& broken = base::InvariantBroken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto x = ParseEventXML(input);
  if (!x) return 0;
  const EventRecord e = ShapeEvent(*x, "");
  if (e.Message.size() > 4096 + 3) broken("a message longer than the cut", input);
  if (e.Message.size() > 4096 && !e.Message.ends_with("...")) broken("a cut without its dots", input);
  if (base::ValidUTF8(input) && !base::ValidUTF8(e.Message)) broken("a cut that broke a character", input);
  const std::string_view level = e.Level;
  if (level != "information" && level != "critical" && level != "error" && level != "warning" && level != "verbose") {
    broken("an unknown level name", input);
  }
  return 0;
}
