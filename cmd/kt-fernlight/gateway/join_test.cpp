#include "cmd/kt-fernlight/gateway/join.h"

#include <gtest/gtest.h>

namespace fernlight::app {
namespace {

// Answers every request with one canned response and keeps what it was asked.
class fakeClient final : public httpClient {
 public:
  base::Result<httpResponse> answer;
  httpRequest got;
  std::size_t gotLimit = 0;

  base::Result<httpResponse> Do(const base::Context&, const httpRequest& req, std::size_t maxBody) override {
    got = req;
    gotLimit = maxBody;
    if (!answer) return answer;
    httpResponse r = *answer;
    if (r.body.size() > maxBody) r.body.resize(maxBody);
    return r;
  }
};

const std::string kGood =
    R"({"features":["provider-branding-v1","x"],"sessionId":"s-1","connectToken":"tok-secret",)"
    R"("gatewayUrl":"wss://gw.example/gateway","technician":"Ana","company":"Acme","expiresAt":"2030-01-01T00:00:00Z",)"
    R"("allowInstall":true,"installScriptUrl":"https://x/install.ps1","extra":{"ignored":1}})";

base::Result<joinResult> join(fakeClient& c, std::string_view server = "https://help.example") {
  return joinSession(base::Context(), c, server, "123456", "PC-1", "0.2.0");
}

TEST(Join, RequestShape) {
  fakeClient c;
  c.answer = httpResponse{201, kGood, {}};
  for (std::string_view server : {"https://help.example", "https://help.example/", "https://help.example///"}) {
    ASSERT_TRUE(join(c, server).has_value());
    EXPECT_EQ(c.got.url, "https://help.example/api/fernlight/join") << server;
  }
  EXPECT_EQ(c.got.method, "POST");
  ASSERT_EQ(c.got.headers.size(), 1u);
  EXPECT_EQ(c.got.headers[0].first, "Content-Type");
  EXPECT_EQ(c.got.headers[0].second, "application/json");
  EXPECT_EQ(c.got.body, R"({"code":"123456","computerName":"PC-1","features":["session_data","session_privacy_audio",)"
                        R"("session_recording","provider-branding-v1"],"programVersion":"0.2.0"})");
  EXPECT_EQ(c.gotLimit, 65536u);
}

TEST(Join, Accepted) {
  fakeClient c;
  c.answer = httpResponse{201, kGood, {}};
  auto r = join(c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SessionID, "s-1");
  EXPECT_EQ(r->ConnectToken, "tok-secret");
  EXPECT_EQ(r->GatewayURL, "wss://gw.example/gateway");
  EXPECT_EQ(r->Technician, "Ana");
  EXPECT_EQ(r->Company, "Acme");
  EXPECT_EQ(r->ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_TRUE(r->AllowInstall);
  EXPECT_EQ(r->InstallScriptURL, "https://x/install.ps1");
  EXPECT_EQ(r->Features, (std::vector<std::string>{"provider-branding-v1", "x"}));
}

TEST(Join, LenientKeysAndABodyCutByAReadError) {
  fakeClient c;
  c.answer = httpResponse{201,
                          R"({"FEATURES":["provider-branding-v1"],"SessionId":"s","connecttoken":"t",)"
                          R"("gatewayUrl":"ws://127.0.0.1:1/g","technician":null})",
                          base::NewError("read body: connection reset")};
  auto r = join(c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->ConnectToken, "t");
  EXPECT_EQ(r->Technician, "");
}

TEST(Join, AcceptedButUnusable) {
  struct {
    std::string body, want;
  } cases[] = {
      {"", "the server's answer could not be read: "},
      {"not json", "the server's answer could not be read: "},
      {R"({"sessionId":5})", "the server's answer could not be read: "},
      {R"({"features":[1]})", "the server's answer could not be read: "},
      {R"({"features":["provider-branding-v1"],"connectToken":"t","gatewayUrl":"wss://g"})",
       "the server's answer was incomplete"},
      {R"({"features":["provider-branding-v1"],"sessionId":"s","gatewayUrl":"wss://g"})",
       "the server's answer was incomplete"},
      {R"({"features":["provider-branding-v1"],"sessionId":"s","connectToken":"t","gatewayUrl":"https://g"})",
       "the server's answer was incomplete"},
      {R"({"features":["provider-branding-v1"],"sessionId":"s","connectToken":"t","gatewayUrl":"WSS://g"})",
       "the server's answer was incomplete"},
      {R"({"features":["session_data"],"sessionId":"s","connectToken":"t","gatewayUrl":"wss://g"})",
       "update the support server and reconnect: provider branding is required"},
      {R"({"sessionId":"s","connectToken":"t","gatewayUrl":"wss://g"})",
       "update the support server and reconnect: provider branding is required"},
  };
  for (const auto& tc : cases) {
    fakeClient c;
    c.answer = httpResponse{201, tc.body, {}};
    auto r = join(c);
    ASSERT_FALSE(r.has_value()) << tc.body;
    EXPECT_TRUE(r.error().Text().starts_with(tc.want)) << tc.body << " -> " << r.error().Text();
    EXPECT_EQ(r.error().As<joinError>(), nullptr);
  }
}

TEST(Join, OversizedAnswerIsCutAndUnreadable) {
  fakeClient c;
  std::string big = kGood.substr(0, kGood.size() - 1) + R"(,"pad":")" + std::string(70000, 'x') + "\"}";
  c.answer = httpResponse{201, big, {}};
  auto r = join(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("the server's answer could not be read: ")) << r.error().Text();
}

TEST(Join, Refusals) {
  struct {
    int status;
    std::string body;
    std::string code, detail, text;
  } cases[] = {
      {400, R"({"error":"wrong_code","detail":"no such code"})", "wrong_code", "no such code",
       "join refused (400 wrong_code): no such code"},
      {429, R"({"error":"locked"})", "locked", "", "join refused (429 locked): "},
      {200, kGood, "", "", "join refused (200 ): "},
      {502, "<html>bad gateway</html>", "", "", "join refused (502 ): "},
      {404, R"({"error":7,"detail":"x"})", "", "", "join refused (404 ): "},
  };
  for (const auto& tc : cases) {
    fakeClient c;
    c.answer = httpResponse{tc.status, tc.body, {}};
    auto r = join(c);
    ASSERT_FALSE(r.has_value()) << tc.status;
    const joinError* e = r.error().As<joinError>();
    ASSERT_NE(e, nullptr) << tc.status;
    EXPECT_EQ(e->Status, tc.status);
    EXPECT_EQ(e->Code, tc.code);
    EXPECT_EQ(e->Detail, tc.detail);
    EXPECT_EQ(r.error().Text(), tc.text);
  }
}

TEST(Join, ClientErrorPassesUnchanged) {
  fakeClient c;
  base::Error boom = base::NewError("Post \"https://help.example/api/fernlight/join\": connection refused");
  c.answer = base::Fail(boom);
  auto r = join(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);
}

}  // namespace
}  // namespace fernlight::app
