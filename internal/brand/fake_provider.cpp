#include "internal/brand/fake_provider.h"

#include "internal/contract/json.h"

namespace fernlight::brand {

ProviderContext FakeProviderContext(std::string_view displayName) {
  constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000001";
  contract::Writer w;
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("sessionId").String(kSession);
  w.Key("providerId").String("00000000-0000-4000-8000-000000000002");
  w.Key("revision").String("1");
  w.Key("displayName").String(displayName);
  w.Key("contact").BeginObject();
  for (const char* k : {"email", "phone", "hours", "urgent"}) w.Key(k).String("");
  w.EndObject();
  w.Key("assets").BeginObject();
  for (const char* k : {"light", "dark", "icon"}) w.Key(k).Null();
  w.EndObject();
  w.EndObject();
  auto ctx = DecodeSupportProviderProjection(kSession, w.Text());
  return ctx ? ctx->Provider() : ProviderContext();
}

}  // namespace fernlight::brand
