// libFuzzer target for the reading of gateway frames and the writing of the
// program's messages. Beyond "no crash":
// - a refused frame gets one of the receive errors: unreadable (exactly when the
//   lenient decoding fails), too large (only an ordinary message over 64 KiB),
//   the strict reader's coded error or the envelope error (only for the brand
//   envelope);
// - an accepted brand envelope is strict JSON with a well-formed connection;
// - any text sent in a chat line is written as strict JSON without raw <, > or &
//   and reads back as that text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/kt-fernlight/gateway/messages.h"
#include "internal/base/text.h"
#include "internal/contract/json.h"

namespace {

using namespace fernlight;

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, base::Quote(input).c_str(), detail.c_str());
  std::abort();
}

void checkReceive(std::string_view input) {
  auto lenient = app::decodeServerMsg(input);
  auto r = app::readGatewayMessage(input);
  if (!lenient) {
    if (r) broken("accepted what the lenient decoding refuses", input);
    if (!r.error().Text().starts_with("unreadable message from the gateway: ")) {
      broken("undecodable frame without the unreadable error", input, r.error().Text());
    }
    return;
  }
  const bool brand = lenient->Type == app::kTypeProviderBrand;
  if (r) {
    if (!brand && input.size() > app::kMaxOrdinaryMessage) broken("ordinary message past 64 KiB accepted", input);
    if (brand) {
      if (!contract::ParseStrictJSON(input)) broken("envelope accepted that is not strict JSON", input);
      if (!app::providerNonce.Match(r->ProviderConnection)) broken("envelope accepted with a bad connection", input);
      if (r->Projection.empty() || r->Projection == "null") broken("envelope accepted without projection", input);
    }
    return;
  }
  const base::Error& e = r.error();
  if (e.Is(app::errOrdinaryTooLarge)) {
    if (brand || input.size() <= app::kMaxOrdinaryMessage) broken("size error for a message within its limit", input);
  } else if (e.Is(app::errInvalidBrandEnvelope) || e.As<contract::Error>()) {
    if (!brand) broken("envelope error for an ordinary message", input, e.Text());
  } else {
    broken("unexpected receive error", input, e.Text());
  }
}

void checkSend(std::string_view input) {
  const std::string text = app::encodeMessage(app::chatMsg(input));
  if (text.find_first_of("<>&") != std::string::npos) broken("raw <, > or & written", input, text);
  auto strict = contract::ParseStrictJSON(text);
  if (!strict) broken("written message is not strict JSON", input, text);
  auto back = app::decodeServerMsg(text);
  if (!back || back->Type != "chat") broken("written message does not read back", input, text);
  if (base::ValidUTF8(input) && back->Text != input) broken("chat text changed on the way", input, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkReceive(input);
  checkSend(input);
  return 0;
}
