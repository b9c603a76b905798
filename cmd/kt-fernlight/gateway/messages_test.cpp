#include "cmd/kt-fernlight/gateway/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/contract/json.h"

namespace fernlight::app {
namespace {

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

std::string envelope(std::string_view projection, std::string_view nonce = kNonce) {
  return R"({"type":"support_provider_brand","projection":)" + std::string(projection) + R"(,"providerConnection":")" +
         std::string(nonce) + "\"}";
}

TEST(DecodeServerMsg, ReadyWithEveryField) {
  auto m = decodeServerMsg(R"({"type":"ready","sessionId":"s1","technician":"Ann","company":"Acme",
    "expiresAt":"2030-01-01T00:00:00Z","input":true,"allowInstall":true,"state":"x","resumed":true,
    "clipboard":true,"fileTransfer":true,"chat":true,"recording":true,"fileUpload":false,"fileDownload":true,
    "maxFileBytes":1048576,"audio":true,"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type, "ready");
  EXPECT_EQ(m->SessionID, "s1");
  EXPECT_EQ(m->Technician, "Ann");
  EXPECT_EQ(m->Company, "Acme");
  EXPECT_EQ(m->ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(m->State, "x");
  EXPECT_TRUE(m->Input && m->AllowInstall && m->Resumed && m->Clipboard && m->FileTransfer && m->Chat && m->Recording &&
              m->Audio);
  EXPECT_FALSE(m->UploadAllowed());
  EXPECT_TRUE(m->DownloadAllowed());
  EXPECT_EQ(m->MaxFileBytes, 1048576);
}

TEST(DecodeServerMsg, OtherKinds) {
  auto sig = decodeServerMsg(R"({"type":"signal","from":"operator:7","payload":"{\"v\":1}"})");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->From, "operator:7");
  EXPECT_EQ(sig->Payload, R"({"v":1})");
  auto chat = decodeServerMsg(R"({"type":"chat","chatId":12,"name":"Ann","text":"hi","at":"2030-01-01T00:00:00.5Z"})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->ChatID, 12);
  EXPECT_EQ(chat->Name, "Ann");
  EXPECT_EQ(chat->Text, "hi");
  EXPECT_EQ(chat->At, "2030-01-01T00:00:00.5Z");
  auto refused = decodeServerMsg(R"({"type":"refused","about":"consent","code":"policy"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->About, "consent");
  EXPECT_EQ(refused->Code, "policy");
  auto install = decodeServerMsg(R"({"type":"install","siteKey":"k"})");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->SiteKey, "k");
  auto ended = decodeServerMsg(R"({"type":"ended","reason":"technician_left"})");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Reason, "technician_left");
  auto brand = decodeServerMsg(envelope(R"( {"a": [1, 2]} )"));
  ASSERT_TRUE(brand);
  EXPECT_EQ(brand->Projection, R"({"a": [1, 2]})");
  EXPECT_EQ(brand->ProviderConnection, kNonce);
}

TEST(DecodeServerMsg, AbsentAndNull) {
  for (const char* text : {R"({"type":"control"})", R"({"type":"control","inputHolder":null,"inputUntil":null})"}) {
    auto m = decodeServerMsg(text);
    ASSERT_TRUE(m) << text;
    EXPECT_FALSE(m->InputHolder.has_value());
    EXPECT_FALSE(m->InputUntil.has_value());
    EXPECT_EQ(m->Holder(), "");
    EXPECT_EQ(m->Until(), "");
  }
  auto m = decodeServerMsg(R"({"type":"control","inputHolder":"operator:1","inputUntil":""})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Holder(), "operator:1");
  EXPECT_EQ(m->InputUntil, std::optional<std::string>(""));

  for (const char* text : {R"({"type":"ready"})", R"({"type":"ready","fileUpload":null,"fileDownload":null})",
                           R"({"type":"ready","fileUpload":true,"fileDownload":true})"}) {
    auto r = decodeServerMsg(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->UploadAllowed()) << text;
    EXPECT_TRUE(r->DownloadAllowed()) << text;
  }
  auto nulls = decodeServerMsg(R"({"type":null,"input":null,"chatId":null,"projection":null,"technician":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Type, "");
  EXPECT_FALSE(nulls->Input);
  EXPECT_EQ(nulls->ChatID, 0);
  EXPECT_EQ(nulls->Projection, "");
}

TEST(DecodeServerMsg, KeysMatchRegardlessOfCaseExactPreferred) {
  auto m = decodeServerMsg(R"({"TYPE":"ready","SessionID":"s","Company":"A"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "ready");
  EXPECT_EQ(m->SessionID, "s");
  EXPECT_EQ(m->Company, "A");
  // Both keys name the one field, so the later counts, whatever its case.
  auto mixed = decodeServerMsg(R"({"type":"a","Type":"b"})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Type, "b");
  auto later = decodeServerMsg(R"({"type":"a","type":"b"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Type, "b");
}

TEST(DecodeServerMsg, ReconnectWindow) {
  for (auto [text, want] : std::vector<std::pair<const char*, std::int64_t>>{
           {R"({"type":"resume_token","token":"t","reconnectSeconds":9})", 120},
           {R"({"type":"resume_token","token":"t","reconnectSeconds":10})", 10},
           {R"({"type":"resume_token","token":"t","reconnectSeconds":600})", 600},
           {R"({"type":"resume_token","token":"t","reconnectSeconds":601})", 120},
           {R"({"type":"resume_token","token":"t","reconnectSeconds":0})", 120},
           {R"({"type":"resume_token","token":"t","reconnectSeconds":-30})", 120},
           {R"({"type":"resume_token","token":"t"})", 120},
       }) {
    auto m = decodeServerMsg(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->Token, "t");
    EXPECT_EQ(m->ReconnectWindow(), want) << text;
  }
}

TEST(DecodeServerMsg, WrongTypesMakeTheMessageUnreadable) {
  for (const char* text : {
           R"({"type":"resume_token","reconnectSeconds":30.5})",
           R"({"type":"resume_token","reconnectSeconds":"30"})",
           R"({"type":"resume_token","reconnectSeconds":3e1})",
           R"({"type":"resume_token","reconnectSeconds":9223372036854775808})",
           R"({"type":"chat","chatId":true})",
           R"({"type":{"a":1}})",
           R"({"type":"ready","input":"true"})",
           R"({"type":"ready","fileUpload":0})",
           R"({"type":"control","inputHolder":5})",
           R"({"type":"support_provider_brand","projection":{},"providerConnection":1})",
           R"({"type":"ready"} x)",
           R"(not json)",
           R"([1,2])",
           R"("ready")",
           R"({"type":"ready")",
           "",
       }) {
    EXPECT_FALSE(decodeServerMsg(text)) << text;
    auto r = readGatewayMessage(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Text().starts_with("unreadable message from the gateway: ")) << r.error().Text();
  }
  auto big = decodeServerMsg(R"({"maxFileBytes":9223372036854775807,"chatId":-9223372036854775808})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->MaxFileBytes, INT64_MAX);
  EXPECT_EQ(big->ChatID, INT64_MIN);
}

TEST(ReadGatewayMessage, OrdinarySizeLimit) {
  const std::string head = R"({"type":"chat","text":")";
  const std::string tail = "\"}";
  const std::string exact = head + std::string(kMaxOrdinaryMessage - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(readGatewayMessage(exact));
  const std::string over = head + std::string(kMaxOrdinaryMessage + 1 - head.size() - tail.size(), 'x') + tail;
  auto r = readGatewayMessage(over);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errOrdinaryTooLarge));
  EXPECT_EQ(r.error().Text(), "ordinary gateway message exceeds 64 KiB");
  // The type decides, not the size: a large envelope in another letter case is ordinary.
  const std::string upper = R"({"type":"SUPPORT_PROVIDER_BRAND","x":")" + std::string(70000, 'x') + "\"}";
  EXPECT_TRUE(readGatewayMessage(upper).error().Is(errOrdinaryTooLarge));
}

TEST(ReadGatewayMessage, BrandEnvelope) {
  const std::string projection = R"({"version":1})";
  auto ok = readGatewayMessage(envelope(projection));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Projection, projection);

  // The largest envelope: 131072 bytes of projection and 103 of envelope.
  const std::string body = R"({"a":")" + std::string(131072 - 8, 'x') + "\"}";
  ASSERT_EQ(body.size(), 131072u);
  const std::string largest = envelope(body);
  ASSERT_EQ(largest.size(), kMaxGatewayMessage);
  EXPECT_TRUE(readGatewayMessage(largest));

  struct tc {
    const char* name;
    std::string frame;
  };
  const std::vector<tc> shape = {
      {"fourth member", R"({"type":"support_provider_brand","projection":{},"providerConnection":")" +
                            std::string(kNonce) + R"(","x":1})"},
      {"projection null", envelope("null")},
      {"projection missing",
       R"({"type":"support_provider_brand","providerConnection":")" + std::string(kNonce) + R"(","x":1})"},
      {"upper-case nonce", envelope("{}", "0123456789ABCDEF0123456789ABCDEF")},
      {"31 digits", envelope("{}", kNonce.substr(1))},
      {"33 digits", envelope("{}", std::string(kNonce) + "0")},
      {"key in another case",
       R"({"type":"support_provider_brand","projection":{},"ProviderConnection":")" + std::string(kNonce) + R"("})"},
  };
  for (const auto& c : shape) {
    auto r = readGatewayMessage(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(errInvalidBrandEnvelope)) << c.name << ": " << r.error().Text();
  }

  // Not strict JSON: the strict reader's own coded error comes back.
  const std::vector<tc> strict = {
      {"repeated member", R"({"type":"support_provider_brand","projection":{},"projection":{},"providerConnection":")" +
                              std::string(kNonce) + R"("})"},
      {"invalid UTF-8", envelope("\"\xFF\"")},
      {"duplicate inside the projection", envelope(R"({"a":1,"a":2})")},
  };
  for (const auto& c : strict) {
    auto r = readGatewayMessage(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().As<contract::Error>(), nullptr) << c.name << ": " << r.error().Text();
  }
}

std::string encoded(const contract::Value& v) { return encodeMessage(v); }

TEST(OutgoingMessages, Texts) {
  struct tc {
    std::string got, want;
  };
  const std::vector<tc> cases = {
      {encoded(helloMsg("PC-1", "0.2.0")),
       R"({"computerName":"PC-1","features":["session_data","session_privacy_audio","session_recording",)"
       R"("provider-branding-v1","session_resume"],"programVersion":"0.2.0","type":"hello"})"},
      {encoded(providerBrandReadyMsg(kNonce, "s", "p", "7")),
       R"({"providerConnection":"0123456789abcdef0123456789abcdef","providerId":"p","revision":"7","sessionId":"s",)"
       R"("type":"provider_brand_ready"})"},
      {encoded(consentGrantedMsg(2, "S-1-5-21-1-2-3-1001")),
       R"({"granted":true,"loggedInSessionId":2,"type":"consent","userSid":"S-1-5-21-1-2-3-1001"})"},
      {encoded(consentRefusedMsg()), R"({"granted":false,"type":"consent"})"},
      {encoded(endMsg(kEndPressed)), R"({"type":"end","why":"end_pressed"})"},
      {encoded(endMsg(kProgramClosed)), R"({"type":"end","why":"program_closed"})"},
      {encoded(elevateMsg()), R"({"type":"elevate"})"},
      {encoded(installMsg()), R"({"type":"install"})"},
      {encoded(chatMsg("a<b> & c")), R"({"text":"a\u003cb\u003e \u0026 c","type":"chat"})"},
      {encoded(chatSeenMsg(12)), R"({"chatId":12,"type":"chat_seen"})"},
      {encoded(activityMsg("file", "to_device", 10, "operator:1", "a.txt")),
       R"({"activity":{"by":"operator:1","bytes":10,"direction":"to_device","kind":"file","name":"a.txt"},)"
       R"("type":"activity"})"},
      {encoded(activityMsg("file", "from_device", 0, "", "")),
       R"({"activity":{"by":"","bytes":0,"direction":"from_device","kind":"file"},"type":"activity"})"},
      {encoded(activityMsg("clipboard", "from_device", 5, "operator:1", "ignored")),
       R"({"activity":{"by":"operator:1","bytes":5,"direction":"from_device","kind":"clipboard"},"type":"activity"})"},
      {encoded(featureMsg(true, "operator:1", "")),
       R"({"by":"operator:1","feature":"audio","on":true,"type":"feature"})"},
      {encoded(featureMsg(false, "", "device_failed")),
       R"({"feature":"audio","on":false,"reason":"device_failed","type":"feature"})"},
      {encoded(signalMsg(R"({"v":1,"kind":"answer"})")),
       R"({"payload":"{\"v\":1,\"kind\":\"answer\"}","type":"signal"})"},
      {encoded(byeSignalMsg()), R"({"payload":"{\"v\":1,\"kind\":\"bye\"}","type":"signal"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(kByePayload.size(), 20u);
}

TEST(ProviderNonce, Pattern) {
  EXPECT_TRUE(providerNonce.Match(kNonce));
  EXPECT_FALSE(providerNonce.Match(""));
  EXPECT_FALSE(providerNonce.Match("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(providerNonce.Match("0123456789abcdef0123456789abcdeF"));
}

}  // namespace
}  // namespace fernlight::app
