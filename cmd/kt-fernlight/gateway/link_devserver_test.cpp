// The join and the gateway link against the development server, over real TLS
// with its test CA, directly and through a CONNECT proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cmd/kt-fernlight/testing/devserver_suite.h"
#include "cmd/kt-fernlight/testing/fake_devserver.h"
#include "cmd/kt-fernlight/gateway/gateway_link.h"
#include "cmd/kt-fernlight/gateway/join.h"
#include "internal/base/fake_clock.h"
#include "internal/base/log.h"
#include "internal/contract/record.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;
using testing::helperProcess;

constexpr std::string_view kProxyAuth = "tester:s3cret";

std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A real-time limit for waits on the server, so that a broken test fails instead
// of hanging; no test waits for time to pass. A link lives on one of these too,
// and a loaded machine (the server is Node.js, both ends do TLS, under the
// sanitizers) can take well over 10 s for a test's whole exchange: the limit is far
// beyond any of them, and still inside the test's own time-out.
base::Context limited(base::Duration d = 60s) {
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), d);
  keep.push_back(cancel);
  return ctx;
}

class DevServer : public testing::devServerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    dir_ = testing::testFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto f = base::OpenLogFile(dir_ + "/test.log");
    ASSERT_TRUE(f.has_value());
    logFile_ = *f;
    log_ = base::Logger::Text(logFile_);
  }
  void TearDown() override {
    EXPECT_FALSE(logFile_->Close());
    // Whatever these tests logged, and the server's own log, must hold no token.
    std::vector<std::string> files = {server_->LogFile()};
    for (const auto& e : std::filesystem::directory_iterator(dir_)) files.push_back(e.path().string());
    for (const auto& f : files) {
      std::string text = readFile(f);
      for (const auto& token : secrets_) EXPECT_EQ(text.find(token), std::string::npos) << "a token in " << f;
    }
    std::filesystem::remove_all(dir_);
  }

  std::string url(std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(server_->Port());
  }
  base::Result<joinResult> join(std::string_view code, const proxyEnv& proxies = {},
                                std::string_view host = "localhost") {
    httpsClient client(*tls_, proxies);
    auto r = joinSession(limited(), client, url(host), code, "LAB-PC", "0.2.0");
    if (r) secrets_.push_back(r->ConnectToken);
    return r;
  }
  // The session's events from the server, once one of kind until has happened.
  std::string events(const std::string& session, std::string_view until) {
    httpsClient client(*tls_, {});
    httpRequest req;
    req.url = url() + "/devserver/events?session=" + session + "&until=" + std::string(until);
    auto r = client.Do(limited(), req, 1 << 20);
    return r ? r->body : "error: " + r.error().Text();
  }

  // The next message of type on the link (others are skipped), or what ended it.
  static std::string next(link& l, std::string_view type, serverMsg* out = nullptr) {
    for (;;) {
      auto m = l.msgs.Recv(limited());
      if (!m) return "wait failed: " + m.error().Text();
      if (!*m) {
        std::optional<base::Error> err;
        l.recvErr.TryRecv(err);
        return "ended: " + (err ? err->Text() : std::string("no error"));
      }
      if ((*m)->Type == type) {
        if (out) *out = **m;
        return "ok";
      }
    }
  }
  static std::string endOf(link& l) {
    for (;;) {
      auto m = l.msgs.Recv(limited());
      if (!m) return "wait failed";
      if (!*m) break;
    }
    std::optional<base::Error> err;
    l.recvErr.TryRecv(err);
    return err ? err->Text() : "no error";
  }

  // Joins with code, dials and opens a link on ctx.
  std::shared_ptr<link> connect(const base::Context& ctx, std::string_view code, joinResult* joined = nullptr) {
    auto j = join(code);
    EXPECT_TRUE(j.has_value()) << j.error().Text();
    if (!j) return nullptr;
    if (joined) *joined = *j;
    auto c = dialGateway(ctx, j->GatewayURL, j->ConnectToken, *tls_, {});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return nullptr;
    return openLink(ctx, *c);
  }

  // The reader ends with its context, or just before with the close it saw.
  static bool closedEnd(const std::string& e) {
    return e == "context canceled" || e.starts_with("the gateway closed the connection: status 1000");
  }

  static void hello(link& l, const base::Logger& log) { l.send(limited(), log, helloMsg("LAB-PC", "0.2.0")); }

  std::string dir_;
  std::shared_ptr<base::LogFile> logFile_;
  base::Logger log_;
  std::vector<std::string> secrets_;
};

TEST_F(DevServer, JoinAccepted) {
  auto j = join("123456");
  ASSERT_TRUE(j.has_value()) << j.error().Text();
  EXPECT_EQ(j->SessionID.size(), 36u);
  EXPECT_EQ(j->GatewayURL, "wss://localhost:" + std::to_string(server_->Port()) + "/gateway");
  EXPECT_EQ(j->Technician, "Dev Technician");
  EXPECT_EQ(j->Company, "Dev Support Ltd");
  EXPECT_TRUE(j->AllowInstall);
  EXPECT_FALSE(j->ConnectToken.empty());
  EXPECT_NE(events(j->SessionID, "join").find(R"("computerName":"LAB-PC")"), std::string::npos);
}

TEST_F(DevServer, JoinRefusals) {
  struct {
    std::string_view code;
    int status;
    std::string_view errorCode;
  } cases[] = {
      {"000000", 400, "wrong_code"},       {"999999", 429, "locked"}, {"888888", 200, ""},
      {"404404", 404, "no_such_endpoint"}, {"500500", 500, ""},
  };
  for (const auto& c : cases) {
    auto j = join(c.code);
    ASSERT_FALSE(j.has_value()) << c.code;
    const joinError* e = j.error().As<joinError>();
    ASSERT_NE(e, nullptr) << c.code << ": " << j.error().Text();
    EXPECT_EQ(e->Status, c.status) << c.code;
    EXPECT_EQ(e->Code, c.errorCode) << c.code;
  }
  auto old = join("777777");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Text(), "update the support server and reconnect: provider branding is required");
}

TEST_F(DevServer, UntrustedServerIsRefused) {
  httpsClient client(TLSConfig(), {});
  auto j = joinSession(limited(), client, url(), "123456", "LAB-PC", "0.2.0");
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().As<joinError>(), nullptr);
  auto c =
      dialGateway(limited(), "wss://localhost:" + std::to_string(server_->Port()) + "/gateway", "x", TLSConfig(), {});
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(c.error().Is(errTokenRefused));
}

// The join and the dial give up after 30 s on the context's clock.
TEST_F(DevServer, JoinAndDialTimeLimits) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  base::Result<joinResult> j = base::Fail(base::Error());
  std::thread joining([&] {
    httpsClient client(*tls_, {});
    j = joinSession(ctx, client, url(), "303030", "LAB-PC", "0.2.0");
  });
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(29s);
  clock->Advance(1s);
  joining.join();
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(j.error().Is(base::ErrDeadlineExceeded)) << j.error().Text();

  base::Result<std::shared_ptr<conn>> c = base::Fail(base::Error());
  std::thread dialling([&] {
    c = dialGateway(ctx, "wss://localhost:" + std::to_string(server_->Port()) + "/devserver/hang", "x", *tls_, {});
  });
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(30s);
  dialling.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded)) << c.error().Text();
}

TEST_F(DevServer, HandshakeAndCloseStatus) {
  joinResult j;
  auto l = connect(limited(), "123456", &j);
  ASSERT_TRUE(l);
  hello(*l, log_);
  serverMsg brand;
  ASSERT_EQ(next(*l, "support_provider_brand", &brand), "ok");
  EXPECT_EQ(brand.ProviderConnection.size(), 32u);
  EXPECT_NE(brand.Projection.find(j.SessionID), std::string::npos);
  l->send(limited(), log_,
          providerBrandReadyMsg(brand.ProviderConnection, j.SessionID, "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "3"));
  serverMsg ready;
  ASSERT_EQ(next(*l, "ready", &ready), "ok");
  EXPECT_EQ(ready.SessionID, j.SessionID);
  EXPECT_EQ(ready.Company, "Dev Support Ltd");
  l->send(limited(), log_, consentGrantedMsg(1, "S-1-5-21-1-2-3-1001"));
  ASSERT_EQ(next(*l, "active"), "ok");
  serverMsg resume;
  ASSERT_EQ(next(*l, "resume_token", &resume), "ok");
  secrets_.push_back(resume.Token);
  EXPECT_EQ(resume.ReconnectSeconds, 120);
  ASSERT_EQ(next(*l, "chat"), "ok");
  l->send(limited(), log_, elevateMsg());
  serverMsg elevate;
  ASSERT_EQ(next(*l, "elevate", &elevate), "ok");
  secrets_.push_back(elevate.Token);
  EXPECT_FALSE(elevate.Token.empty());

  l->close("session ended");
  const std::string end = endOf(*l);
  EXPECT_TRUE(closedEnd(end)) << end;
  std::string ev = events(j.SessionID, "close");
  EXPECT_NE(ev.find(R"("kind":"close","conn")"), std::string::npos) << ev;
  EXPECT_NE(ev.find(R"("code":1000,"reason":"session ended")"), std::string::npos) << ev;

  // A send on the closed connection is only logged, and the log holds no token.
  l->send(limited(), log_, chatMsg("anyone there?"));
  EXPECT_FALSE(logFile_->Close());
  std::string text = readFile(dir_ + "/test.log");
  EXPECT_NE(text.find(R"(level=WARN msg="send to the gateway failed" error=)"), std::string::npos) << text;
}

TEST_F(DevServer, ResumeAndElevateTokensOpenLinks) {
  serverMsg brand, ready, resume, elevate;
  auto j2 = join("100002");
  ASSERT_TRUE(j2.has_value());
  auto c = dialGateway(limited(), j2->GatewayURL, j2->ConnectToken, *tls_, {});
  ASSERT_TRUE(c.has_value());
  auto l2 = openLink(limited(), *c);
  hello(*l2, log_);
  ASSERT_EQ(next(*l2, "support_provider_brand", &brand), "ok");
  l2->send(limited(), log_, providerBrandReadyMsg(brand.ProviderConnection, j2->SessionID, "x", "3"));
  ASSERT_EQ(next(*l2, "ready", &ready), "ok");
  l2->send(limited(), log_, consentGrantedMsg(1, "S-1-5-21-1"));
  ASSERT_EQ(next(*l2, "resume_token", &resume), "ok");
  secrets_.push_back(resume.Token);
  l2->send(limited(), log_, elevateMsg());
  ASSERT_EQ(next(*l2, "elevate", &elevate), "ok");
  secrets_.push_back(elevate.Token);

  // The resume token opens a new connection to the same session.
  auto r = dialGateway(limited(), j2->GatewayURL, resume.Token, *tls_, {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto l3 = openLink(limited(), *r);
  hello(*l3, log_);
  ASSERT_EQ(next(*l3, "support_provider_brand", &brand), "ok");
  l3->send(limited(), log_, providerBrandReadyMsg(brand.ProviderConnection, j2->SessionID, "x", "3"));
  ASSERT_EQ(next(*l3, "ready", &ready), "ok");
  EXPECT_FALSE(ready.Resumed);

  // The elevate token: the administrator copy's "ready" says resumed, and the
  // earlier connections are replaced.
  auto e = dialGateway(limited(), j2->GatewayURL, elevate.Token, *tls_, {});
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  auto l4 = openLink(limited(), *e);
  ASSERT_EQ(next(*l2, "replaced"), "ok");
  hello(*l4, log_);
  ASSERT_EQ(next(*l4, "support_provider_brand", &brand), "ok");
  l4->send(limited(), log_, providerBrandReadyMsg(brand.ProviderConnection, j2->SessionID, "x", "3"));
  ASSERT_EQ(next(*l4, "ready", &ready), "ok");
  EXPECT_TRUE(ready.Resumed);
  l4->send(limited(), log_, endMsg("end_pressed"));
  serverMsg ended;
  ASSERT_EQ(next(*l4, "ended", &ended), "ok");
  EXPECT_EQ(ended.Reason, "ended by the person");
  EXPECT_TRUE(endOf(*l4).starts_with("the gateway closed the connection: status 1000")) << endOf(*l4);
}

TEST_F(DevServer, TokenRefusedOn401) {
  auto j = join("111111");
  ASSERT_TRUE(j.has_value());
  auto c = dialGateway(limited(), j->GatewayURL, j->ConnectToken, *tls_, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(errTokenRefused)) << c.error().Text();
  auto other = dialGateway(limited(), j->GatewayURL, "ct-not-a-token", *tls_, {});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(errTokenRefused));
  EXPECT_EQ(other.error().Text().find("ct-not-a-token"), std::string::npos);
  secrets_.push_back("ct-not-a-token");
}

TEST_F(DevServer, PlainWebSocketOnlyToLoopback) {
  auto c = dialGateway(limited(), "ws://gw.example/gateway", "t", *tls_, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "the gateway address must use wss:// unless it is this computer");
  auto h = dialGateway(limited(), "https://localhost/gateway", "t", *tls_, {});
  ASSERT_FALSE(h.has_value());
}

TEST_F(DevServer, OrdinaryMessageSizes) {
  auto l = connect(limited(), "100003");
  ASSERT_TRUE(l);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_send"}, {"ordinary", 65536}}));
  serverMsg m;
  ASSERT_EQ(next(*l, "chat", &m), "ok");
  EXPECT_EQ(m.Text.size(), 65536u - 25u);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_send"}, {"ordinary", 65537}}));
  EXPECT_EQ(endOf(*l), "ordinary gateway message exceeds 64 KiB");
}

TEST_F(DevServer, BrandEnvelopeSizesAndBinaryFrames) {
  joinResult j;
  auto l = connect(limited(), "100004", &j);
  ASSERT_TRUE(l);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_send"}, {"brand", 131175}, {"binary", true}}));
  serverMsg m;
  ASSERT_EQ(next(*l, "support_provider_brand", &m), "ok");
  EXPECT_EQ(m.Projection.size(), 131072u);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_send"}, {"brand", 131176}}));
  // The WebSocket layer fails the read (its own wording) and closes with 1009.
  EXPECT_TRUE(endOf(*l).starts_with("failed to read a gateway message: ")) << endOf(*l);
  std::string ev = events(j.SessionID, "close");
  EXPECT_NE(ev.find(R"("kind":"close","conn")"), std::string::npos) << ev;
  EXPECT_NE(ev.find(R"("code":1009)"), std::string::npos) << ev;
}

TEST_F(DevServer, MismatchedBrandEnvelopeEndsTheLink) {
  auto l = connect(limited(), "222222");
  ASSERT_TRUE(l);
  hello(*l, log_);
  EXPECT_EQ(endOf(*l), "invalid support provider envelope");
}

TEST_F(DevServer, UnreadableAndDroppedConnections) {
  auto l = connect(limited(), "100005");
  ASSERT_TRUE(l);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_send"}, {"raw", "not json"}}));
  EXPECT_TRUE(endOf(*l).starts_with("unreadable message from the gateway: "));

  auto d = connect(limited(), "100005");
  ASSERT_TRUE(d);
  d->send(limited(), log_, contract::Value::Object({{"type", "devserver_drop"}}));
  EXPECT_TRUE(endOf(*d).starts_with("failed to read a gateway message: ")) << endOf(*d);
  auto dropped = connect(limited(), "555555");
  ASSERT_TRUE(dropped);
  hello(*dropped, log_);
  EXPECT_TRUE(endOf(*dropped).starts_with("failed to read a gateway message: "));
}

TEST_F(DevServer, QueueHoldsBackAndStopEndsTheReader) {
  auto l = connect(limited(), "100006");
  ASSERT_TRUE(l);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_flood"}, {"count", 100}}));
  // Every message arrives in order, although the queue holds only 64 at a time.
  for (int i = 1; i <= 100; ++i) {
    serverMsg m;
    ASSERT_EQ(next(*l, "control", &m), "ok") << i;
    ASSERT_EQ(m.InputUntil.value_or(""), std::to_string(i));
  }
  l->stop();
  EXPECT_EQ(endOf(*l), "context canceled");
}

// The keep-alive on an injected clock: a ping 30 s after the dial and every 30 s.
TEST_F(DevServer, KeepAlivePingsEvery30Seconds) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  auto l = connect(ctx, "100007");
  ASSERT_TRUE(l);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_watch_pings"}}));
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_echo"}, {"id", "a"}}));
  ASSERT_EQ(next(*l, "devserver_echo"), "ok");
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(29s);
  clock->Advance(1s);
  ASSERT_EQ(next(*l, "devserver_pinged"), "ok");
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(20s);  // the pong came in time: the keep-alive goes on
  clock->Advance(10s);
  ASSERT_EQ(next(*l, "devserver_pinged"), "ok");
  l->close("program closing");
}

// A gateway that never answers: the keep-alive gives up after 20 s and pings no
// more, but leaves the connection open.
TEST_F(DevServer, KeepAliveEndsWithoutPong) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  auto l = connect(ctx, "444444");
  ASSERT_TRUE(l);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_watch_pings"}}));
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_echo"}, {"id", "a"}}));
  ASSERT_EQ(next(*l, "devserver_echo"), "ok");
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(30s);
  ASSERT_EQ(next(*l, "devserver_pinged"), "ok");
  ASSERT_TRUE(clock->BlockUntilPending(2));  // the next tick and the wait for the pong
  clock->Advance(20s);
  clock->Advance(40s);
  l->send(limited(), log_, contract::Value::Object({{"type", "devserver_echo"}, {"id", "b"}}));
  serverMsg echo;
  ASSERT_EQ(next(*l, "devserver_echo", &echo), "ok");
  EXPECT_EQ(echo.ChatID, 1);  // one ping in all
  l->close("program closing");
  EXPECT_TRUE(closedEnd(endOf(*l)));
}

class DevServerProxy : public DevServer {};

TEST_F(DevServerProxy, JoinAndLinkThroughTheTunnel) {
  auto p = testing::startConnectProxy(dir_ + "/proxy.log", "");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const std::string before = readFile((*p)->LogFile());
  proxyEnv env{"http://127.0.0.1:" + std::to_string((*p)->Port()), "", ""};
  // "devserver.test" resolves only inside the proxy, so success proves the tunnel.
  auto j = join("100008", env, "devserver.test");
  ASSERT_TRUE(j.has_value()) << j.error().Text();
  EXPECT_TRUE(j->GatewayURL.starts_with("wss://devserver.test:")) << j->GatewayURL;
  auto c = dialGateway(limited(), j->GatewayURL, j->ConnectToken, *tls_, env);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto l = openLink(limited(), *c);
  hello(*l, log_);
  ASSERT_EQ(next(*l, "support_provider_brand"), "ok");
  l->close("program closing");
  std::string tunnels = readFile((*p)->LogFile()).substr(before.size());
  std::string want = "CONNECT devserver.test:" + std::to_string(server_->Port()) + "\n";
  EXPECT_EQ(tunnels, want + want);
}

TEST_F(DevServerProxy, CertificateMustNameTheHost) {
  auto p = testing::startConnectProxy(dir_ + "/proxy.log", "");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  proxyEnv env{"http://127.0.0.1:" + std::to_string((*p)->Port()), "", ""};
  // The same server under a name its certificate does not carry.
  auto j = join("100008", env, "othername.test");
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().As<joinError>(), nullptr) << j.error().Text();
  auto c =
      dialGateway(limited(), "wss://othername.test:" + std::to_string(server_->Port()) + "/gateway", "x", *tls_, env);
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(c.error().Is(errTokenRefused));
}

TEST_F(DevServerProxy, ProxyCredentials) {
  auto p = testing::startConnectProxy(dir_ + "/proxy-auth.log", std::string(kProxyAuth));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string port = std::to_string((*p)->Port());
  auto refused = join("100009", {"http://127.0.0.1:" + port, "", ""}, "devserver.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("refused the tunnel: 407"), std::string::npos) << refused.error().Text();
  auto j = join("100009", {"http://" + std::string(kProxyAuth) + "@127.0.0.1:" + port, "", ""}, "devserver.test");
  ASSERT_TRUE(j.has_value()) << j.error().Text();
}

}  // namespace
}  // namespace fernlight::app
