// libFuzzer target for the STUN decoder. Beyond "no crash":
// - a decoded message encodes again and decodes to the same message, with and
//   without MESSAGE-INTEGRITY and FINGERPRINT, and its integrity checks out;
// - the typed getters and the ChannelData and stream framing readers never crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/webrtc/ice/stun_message.h"

namespace {

using namespace fernlight::webrtc::stun;

[[noreturn]] void broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void exerciseGetters(const Message& m) {
  for (const Attribute& a : m.attributes) {
    (void)m.GetString(a.type);
    (void)m.GetUint32(a.type);
    (void)m.GetUint64(a.type);
    (void)m.GetXorAddress(a.type);
    (void)m.GetAddress(a.type);
  }
  (void)m.GetErrorCode();
  (void)m.GetUnknownAttributes();
  (void)m.GetChannelNumber();
  (void)m.GetRequestedTransport();
  (void)m.GetData();
  (void)AttributeName(m.attributes.empty() ? 0 : m.attributes.front().type);
}

void roundTrip(const Message& m, bool with_key, bool fingerprint) {
  static const Bytes key = LongTermKey("user", "realm", "pass");
  const Bytes raw = with_key ? Encode(m, ByteView(key), fingerprint) : Encode(m, std::nullopt, fingerprint);
  auto back = Decode(raw);
  if (!back) broken("encoded message does not decode", back.error().Text());
  if (back->method != m.method || back->cls != m.cls || back->transaction_id != m.transaction_id ||
      back->attributes != m.attributes) {
    broken("round trip changed the message");
  }
  if (back->has_integrity != with_key || back->has_fingerprint != fingerprint) broken("round trip lost a flag");
  if (with_key && !CheckIntegrity(raw, key)) broken("own integrity does not check");
  if (LooksLikeStun(raw) != (raw[0] < 4)) broken("LooksLikeStun disagrees with the decoder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto m = Decode(input);
  (void)CheckIntegrity(input, ShortTermKey("password"));
  (void)DecodeChannelData(input);
  (void)StreamFrameSize(input);
  (void)LooksLikeStun(input);
  if (!m) return 0;
  if (LooksLikeStun(input) != (input[0] < 4)) broken("LooksLikeStun disagrees with the decoder");
  exerciseGetters(*m);
  roundTrip(*m, false, false);
  roundTrip(*m, true, true);
  roundTrip(*m, false, m->has_fingerprint);
  return 0;
}
