// Whole sessions of the driver against the development server over real TLS:
// codes, consent, the end in every wait, a dropped link resumed and one lost for
// good, End while reconnecting, chat lines, the interrupt, End and the interrupt
// during a flood of chat lines, and the handover to an administrator copy
// started as a second process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>

#include "cmd/kt-fernlight/testing/devserver_suite.h"
#include "cmd/kt-fernlight/testing/fake_devserver.h"
#include "cmd/kt-fernlight/testing/fake_session.h"
#include "cmd/kt-fernlight/testing/fake_startup.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "cmd/kt-fernlight/session/program.h"
#include "cmd/kt-fernlight/startup/startup.h"

extern char** environ;

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;
using testing::fakeChatOpener;
using testing::fakeMediaFactory;
using testing::journal;
using testing::scriptedUI;
using testing::serverSends;
using testing::tapConn;

constexpr const char* kCopyHandoverEnv = "FERNLIGHT_TEST_COPY_HANDOVER";
constexpr const char* kCopyCAEnv = "FERNLIGHT_TEST_COPY_CA";

std::string finish(std::string_view text) { return "ui.Finish: " + std::string(text); }

// One Program wired to the development server through tapped connections.
struct serverRig {
  serverRig(std::string server, TLSConfig tls) : server(std::move(server)), tls(std::move(tls)) {
    p.UI = ui;
    p.Media = media.factory();
    p.OpenChat = chat.opener();
    p.Log = base::Logger::Text(logs);
    p.Server = this->server;
    p.ComputerName = "LAB-PC";
    p.Version = "0.2.0";
    p.ReconnectDelay = [](int) { return base::Duration::zero(); };
    p.WhoAmI = []() -> base::Result<Identity> { return Identity{2, "S-1-5-21-1000"}; };
    p.Join = [this](const base::Context& ctx, std::string_view code) -> base::Result<joinResult> {
      j.add("join: " + std::string(code));
      httpsClient client(this->tls, {});
      auto r = joinSession(ctx, client, this->server, code, "LAB-PC", "0.2.0");
      if (r) {
        std::lock_guard lock(mu);
        sessionID = r->SessionID;
        secrets.push_back(r->ConnectToken);
      }
      return r;
    };
    p.Dial = [this](const base::Context& ctx, std::string_view url,
                    std::string_view token) -> base::Result<std::shared_ptr<conn>> {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++dials;
        secrets.push_back(std::string(token));
      }
      j.add("dial" + std::to_string(n));
      if (dialFails && dialFails(n)) return base::Fail(base::NewError("the gateway cannot be reached"));
      auto c = dialGateway(ctx, url, token, this->tls, {});
      if (!c) return base::Fail(c.error());
      auto t = std::make_shared<tapConn>(j, n, *c);
      if (beforeSend.contains(n)) t->beforeSend = beforeSend[n];
      std::lock_guard lock(mu);
      taps[n] = t;
      return t;
    };
  }
  ~serverRig() {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
      interrupt();
      result.wait();
    }
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    interrupt = cancel;
    result = std::async(std::launch::async, [this, ctx] { return p.Run(ctx); });
  }
  int wait() {
    if (result.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return; journal:\n" << dump();
      interrupt();
    }
    return result.get();
  }
  std::shared_ptr<tapConn> tap(int n) {
    std::lock_guard lock(mu);
    return taps[n];
  }
  void press(std::function<void()> Actions::*which) {
    ASSERT_TRUE(j.waitFor("ui.ShowConnected"));
    (ui->actions().*which)();
  }
  std::string dump() const {
    std::string out;
    for (const auto& e : j.all()) out += "  " + e + "\n";
    return out;
  }
  std::string logText() const {
    std::string out;
    for (const auto& r : logs->Records()) out += r;
    return out;
  }
  bool inOrder(std::initializer_list<std::string_view> prefixes) const {
    std::size_t from = 0;
    for (auto p : prefixes) {
      long at = j.find(p, from);
      if (at < 0) return false;
      from = static_cast<std::size_t>(at) + 1;
    }
    return true;
  }
  // The server's record of the session, once an event of kind until happened.
  std::string events(std::string_view until) {
    httpsClient client(tls, {});
    httpRequest req;
    req.url = server + "/devserver/events?session=" + sessionID + "&until=" + std::string(until);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 15s);
    auto r = client.Do(ctx, req, 1 << 20);
    cancel();
    return r ? r->body : "error: " + r.error().Text();
  }
  // The technician says text through the server; the answer holds the line's chat id.
  std::string say(std::string_view text) {
    httpsClient client(tls, {});
    httpRequest req;
    req.method = "POST";
    req.url = server + "/devserver/say?session=" + sessionID;
    req.body = std::string(text);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 15s);
    auto r = client.Do(ctx, req, 1 << 20);
    cancel();
    return r ? r->body : "error: " + r.error().Text();
  }
  static std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  const std::string server;
  const TLSConfig tls;
  journal j;
  std::shared_ptr<scriptedUI> ui = std::make_shared<scriptedUI>(j);
  fakeMediaFactory media{j};
  fakeChatOpener chat{j};
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  std::map<int, std::function<void(tapConn&, std::string_view)>> beforeSend;
  std::function<bool(int)> dialFails;
  std::mutex mu;
  int dials = 0;
  std::map<int, std::shared_ptr<tapConn>> taps;
  std::string sessionID;
  std::vector<std::string> secrets;
  Program p;
  base::CancelFunc interrupt;
  std::future<int> result;
};

class DriverDevServer : public testing::devServerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    rig_ = std::make_unique<serverRig>("https://localhost:" + std::to_string(server_->Port()), *tls_);
  }
  void TearDown() override {
    // Nothing the driver logged may hold a token.
    std::string logged = rig_->logText();
    for (const auto& s : rig_->secrets) EXPECT_EQ(logged.find(s), std::string::npos) << "a token in the log";
    rig_.reset();
  }
  serverRig& r() { return *rig_; }

  std::unique_ptr<serverRig> rig_;
};

const std::string kWelcome = "chat.Add: Dev Technician|Hello, I am here to help.";

TEST_F(DriverDevServer, WrongCodeThenRightOneConsentAndEnd) {
  r().ui->codes = {"000001", "123456"};
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  r().press(&Actions::End);
  EXPECT_EQ(r().wait(), 0);
  EXPECT_EQ(r().j.with("ui.AskCode"),
            (std::vector<std::string>{"ui.AskCode: ", "ui.AskCode: " + std::string(text::NOTE_WRONG)}));
  EXPECT_EQ(r().j.with("ui.Finish"), std::vector<std::string>{finish(text::ENDED)});
  EXPECT_TRUE(
      r().inOrder({"ui.AskConsent: Dev Technician for Dev Support Ltd", "ui.ShowConnected", "media.Start", "chat.Open",
                   kWelcome, "media.Close", finish(text::ENDED), "chat.Close", "tap1.Close: program closing"}))
      << r().dump();
  std::string events = r().events("close");
  EXPECT_NE(events.find(R"("type":"consent","binary":false,"granted":true)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("type":"chat_seen","binary":false,"chatId":1)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("type":"end","binary":false,"why":"end_pressed")"), std::string::npos) << events;
  EXPECT_NE(r().logText().find("code refused"), std::string::npos);
}

TEST_F(DriverDevServer, StartedAsTheProgramStartsIt) {
  // The driver as start-up wires it: flags, trust from -gateway-ca, the real join
  // client and dialler, a scripted window.
  const std::string url = "https://localhost:" + std::to_string(server_->Port());
  testing::fakePlatform p;
  p.join = nullptr;
  p.ui->onConnected = [](const Actions& a) { a.End(); };
  EXPECT_EQ(run(std::vector<std::string>{"-server", url, "-code", "123456", "-gateway-ca", server_->CA()}, p), 0);
  EXPECT_EQ(p.journal.with("ui.Finish"), std::vector<std::string>{finish(text::ENDED)});
  EXPECT_GE(p.journal.find("ui.AskConsent: Dev Technician for Dev Support Ltd"), 0);

  testing::fakePlatform q;
  q.join = nullptr;
  EXPECT_EQ(run(std::vector<std::string>{"-server", "https://localhost:1", "-code", "123456"}, q), 1);
  EXPECT_EQ(q.journal.with("ui.Finish"), std::vector<std::string>{finish(text::REACH)});
}

TEST_F(DriverDevServer, Refusal) {
  r().p.Code = "123456";
  r().ui->consent = [](const base::Context&) { return false; };
  r().start();
  EXPECT_EQ(r().wait(), 0);
  EXPECT_EQ(r().j.with("ui.Finish"), std::vector<std::string>{finish(text::REFUSE)});
  EXPECT_EQ(r().j.count("media.Start"), 0u);
  std::string events = r().events("close");
  EXPECT_NE(events.find(R"("type":"consent","binary":false,"granted":false)"), std::string::npos) << events;
}

TEST_F(DriverDevServer, WithdrawnWhileAsking) {
  r().p.Code = "666666";
  r().ui->consent = nullptr;  // the person does not answer
  r().start();
  EXPECT_EQ(r().wait(), 0);
  EXPECT_EQ(r().j.with("ui.Finish"), std::vector<std::string>{finish(text::WITHDRAWN)});
  EXPECT_TRUE(r().inOrder({"ui.AskConsent", "ui.AskConsent closed", finish(text::WITHDRAWN)}));
  EXPECT_NE(r().logText().find("request withdrawn before the answer"), std::string::npos);
}

TEST_F(DriverDevServer, EndedInEachWait) {
  struct {
    std::string_view before;  // the server says "ended" just before this message reaches it
    std::string_view text;
  } cases[] = {{"hello", text::VERIFY}, {"provider_brand_ready", text::REACH}, {"consent", text::ENDED}};
  for (const auto& c : cases) {
    serverRig rig(r().server, r().tls);
    rig.p.Code = "123456";
    std::string before(c.before);
    rig.beforeSend[1] = [before](tapConn& t, std::string_view type) {
      if (type == before) {
        EXPECT_FALSE(t.script(serverSends(R"({"type":"ended","reason":"over"})")));
      }
    };
    rig.start();
    EXPECT_EQ(rig.wait(), 1) << c.before;
    EXPECT_EQ(rig.j.with("ui.Finish"), std::vector<std::string>{finish(c.text)}) << c.before << "\n" << rig.dump();
    EXPECT_EQ(rig.j.count("media.Start"), 0u);
  }
}

TEST_F(DriverDevServer, TechniciansLineThroughTheServerAndThePersonsReply) {
  r().p.Code = "100002";
  r().beforeSend[1] = [this](tapConn&, std::string_view type) {
    if (type == "chat_seen") r().j.add("sent chat_seen");
  };
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  EXPECT_NE(r().say("Can you see the printer\r\nsettings?").find(R"("chatId":2)"), std::string::npos);
  ASSERT_TRUE(r().j.waitFor("chat.Add: Dev Technician|Can you see the printer\r\nsettings?")) << r().dump();
  auto w = r().chat.last();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.Title, "Chat with Dev Technician, Dev Support Ltd");
  EXPECT_EQ(w->options.Intro, "Type a message to Dev Technician here.");
  EXPECT_TRUE(w->options.OnSend("Yes, I see them."));
  ASSERT_TRUE(r().j.waitFor("chat.Add: You|Yes, I see them. (mine)"));
  // The server answers the reply with a line of its own (id 3); the test repeats id 2.
  ASSERT_TRUE(r().j.waitFor("chat.Add: Dev Technician|Thanks, I read: Yes, I see them.")) << r().dump();
  EXPECT_FALSE(r().tap(1)->script(serverSends(R"({"type":"chat","chatId":2,"name":"Dev Technician","text":"again"})")));
  ASSERT_TRUE(r().j.waitFor("sent chat_seen", 4)) << r().dump();  // ids 1, 2, 3 and 2 again
  r().press(&Actions::End);
  EXPECT_EQ(r().wait(), 0);
  EXPECT_EQ(r().j.count("chat.Add: Dev Technician|again"), 0u);
  const std::string events = r().events("close");
  EXPECT_NE(events.find(R"("kind":"chat","conn":)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("text":"Yes, I see them.")"), std::string::npos) << events;
  for (int id : {1, 2, 3}) {
    EXPECT_GE(
        serverRig::occurrences(events, R"("type":"chat_seen","binary":false,"chatId":)" + std::to_string(id) + "}"), 1u)
        << id << events;
  }
  EXPECT_EQ(serverRig::occurrences(events, R"("type":"chat_seen","binary":false,"chatId":2})"), 2u) << events;
}

TEST_F(DriverDevServer, DroppedLinkResumedThenByeAndChatLinesWithRepeatedIds) {
  r().p.Code = "100001";
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  ASSERT_TRUE(r().j.waitFor("media.Control"));  // the resume token came before the lease
  EXPECT_FALSE(r().tap(1)->script(contract::Value::Object({{"type", "devserver_drop"}})));
  ASSERT_TRUE(r().j.waitFor("ui.Message: " + std::string(text::BACK))) << r().dump();
  ASSERT_TRUE(r().j.waitFor("media.Start", 2));
  // A line the gateway repeats is shown once and seen every time.
  ASSERT_TRUE(r().j.waitFor(kWelcome));
  std::string again = R"({"type":"chat","chatId":1,"name":"","text":"Hello, I am here to help."})";
  EXPECT_FALSE(r().tap(2)->script(serverSends(again)));
  EXPECT_FALSE(r().tap(2)->script(serverSends(again)));
  EXPECT_FALSE(r().tap(2)->script(
      serverSends(R"({"type":"control","inputHolder":"operator:t1","inputUntil":"2030-01-01T00:00:00Z"})")));
  ASSERT_TRUE(r().j.waitFor("media.Control: operator:t1"));
  r().press(&Actions::End);
  EXPECT_EQ(r().wait(), 0);
  EXPECT_TRUE(r().inOrder({"media.Close", "tap1.Close: connection lost", "ui.Reconnecting: on", "dial2",
                           "ui.Reconnecting: off", "ui.Message: " + std::string(text::BACK), "media.Start",
                           finish(text::ENDED), "tap2.Close: program closing"}))
      << r().dump();
  // The welcome before the drop (id 1) and after it (id 2); the repeats of id 1 add nothing.
  EXPECT_EQ(r().j.count("chat.Add: Dev Technician|Hello"), 2u);
  EXPECT_EQ(r().j.count("ui.AskConsent"), 1u);
  std::string events = r().events("close");
  // On the new connection: the handshake without consent, then the bye signal first.
  auto open2 = events.find(R"("kind":"open","conn":)");
  open2 = events.find(R"("kind":"open","conn":)", open2 + 1);
  ASSERT_NE(open2, std::string::npos) << events;
  std::string second = events.substr(open2);
  EXPECT_NE(second.find(R"("grant":"resume")"), std::string::npos) << second;
  EXPECT_EQ(second.find(R"("type":"consent")"), std::string::npos) << second;
  auto bye = second.find(R"("type":"signal")");
  auto ready = second.find(R"("type":"provider_brand_ready")");
  EXPECT_NE(bye, std::string::npos) << second;
  EXPECT_LT(ready, bye);
  EXPECT_EQ(serverRig::occurrences(second, R"("type":"chat_seen","binary":false,"chatId":1})"), 2u) << second;
  EXPECT_NE(r().logText().find("session picked up again after the connection dropped"), std::string::npos);
}

TEST_F(DriverDevServer, LinkLostForGood) {
  r().p.Code = "100002";
  r().p.ReconnectFor = 1ms;
  r().dialFails = [](int n) { return n > 1; };
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  ASSERT_TRUE(r().j.waitFor("media.Control"));
  EXPECT_FALSE(r().tap(1)->script(contract::Value::Object({{"type", "devserver_drop"}})));
  EXPECT_EQ(r().wait(), 1);
  EXPECT_EQ(r().j.with("ui.Finish"), std::vector<std::string>{finish(text::LOST)});
  EXPECT_NE(r().logText().find("could not reconnect in time; the session has ended"), std::string::npos);
  EXPECT_NE(r().logText().find("connection to the gateway lost"), std::string::npos);
}

TEST_F(DriverDevServer, EndWhileReconnecting) {
  r().p.Code = "100003";
  r().p.ReconnectDelay = [](int) { return base::Duration(1h); };  // no attempt comes before End
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  ASSERT_TRUE(r().j.waitFor("media.Control"));
  EXPECT_FALSE(r().tap(1)->script(contract::Value::Object({{"type", "devserver_drop"}})));
  ASSERT_TRUE(r().j.waitFor("ui.Message: " + std::string(text::DROPPED)));
  r().ui->actions().End();
  EXPECT_EQ(r().wait(), 0);
  EXPECT_EQ(r().j.with("ui.Finish"), std::vector<std::string>{finish(text::ENDED)});
  EXPECT_TRUE(r().inOrder({"dial2", "tap2.Close: session ended", finish(text::ENDED)})) << r().dump();
  std::string events = r().events("close");
  auto open2 = events.find(R"("grant":"resume")");
  ASSERT_NE(open2, std::string::npos) << events;
  std::string second = events.substr(open2);
  EXPECT_EQ(second.find(R"("type":"hello")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("type":"end","binary":false,"why":"end_pressed")"), std::string::npos) << second;
  EXPECT_NE(r().logText().find("End pressed while reconnecting"), std::string::npos);
}

TEST_F(DriverDevServer, InterruptStillTellsTheGateway) {
  r().p.Code = "100004";
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  r().interrupt();
  EXPECT_EQ(r().wait(), 0);
  EXPECT_EQ(r().j.count("ui.Finish"), 0u);
  std::string events = r().events("close");
  EXPECT_NE(events.find(R"("type":"end","binary":false,"why":"program_closed")"), std::string::npos) << events << "\n"
                                                                                                     << r().logText();
}

// A gateway that sends thousands of chat lines at once, each of which the driver
// answers with chat_seen: End and the interrupt still end the session while the
// lines pour in, and the gateway is told why.
TEST_F(DriverDevServer, ChatFloodStillEndsOnEndAndOnTheInterrupt) {
  struct {
    std::string_view by;
    std::string code;
    std::string_view why;
  } cases[] = {{"End", "100006", "end_pressed"}, {"interrupt", "100007", "program_closed"}};
  for (const auto& c : cases) {
    serverRig rig(r().server, r().tls);
    rig.p.Code = c.code;
    rig.start();
    ASSERT_TRUE(rig.j.waitFor(kWelcome)) << c.by << "\n" << rig.dump();
    ASSERT_FALSE(
        rig.tap(1)->script(contract::Value::Object({{"type", "devserver_flood"}, {"count", 5000}, {"of", "chat"}})));
    ASSERT_TRUE(rig.j.waitFor("chat.Add: Dev Technician|flood 1000")) << c.by;
    if (c.by == "End") {
      rig.ui->actions().End();
    } else {
      rig.interrupt();
    }
    EXPECT_EQ(rig.wait(), 0) << c.by;
    EXPECT_EQ(rig.j.with("ui.Finish"),
              c.by == "End" ? std::vector<std::string>{finish(text::ENDED)} : std::vector<std::string>{})
        << c.by;
    std::string events = rig.events("close");
    EXPECT_NE(events.find(R"("type":"end","binary":false,"why":")" + std::string(c.why) + "\""), std::string::npos)
        << c.by << "\n"
        << events.substr(0, 2000);
  }
}

// The administrator copy as a second process: this test program started again
// with the handover file and the test CA in its environment.
class copyElevator final : public Elevator {
 public:
  copyElevator(journal& j, std::string ca) : j_(j), ca_(std::move(ca)) {}
  ~copyElevator() override { wait(); }
  bool Elevated() override { return false; }
  base::Error Relaunch(const handover& h) override {
    auto path = writeHandover(h);
    if (!path) return path.error();
    handoverPath = *path;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=AdministratorCopy.CarriesTheSessionOn";
    std::vector<std::string> env = {std::string(kCopyHandoverEnv) + "=" + *path, std::string(kCopyCAEnv) + "=" + ca_};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      base::Ignore(removeFile(*path), "the test's own folder holds it");
      return base::NewError("the copy could not be started");
    }
    j_.add("elevator.Relaunch: started");
    return {};
  }
  // The copy's exit code, once it has ended.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  std::string handoverPath;

 private:
  journal& j_;
  std::string ca_;
  pid_t pid_ = -1;
  int code_ = -1;
};

TEST_F(DriverDevServer, ElevationHandsOverToASecondProcess) {
  r().p.Code = "100005";
  auto elevator = std::make_shared<copyElevator>(r().j, server_->CA());
  r().p.Elevator = elevator;
  r().start();
  ASSERT_TRUE(r().j.waitFor(kWelcome)) << r().dump();
  r().press(&Actions::Elevate);
  EXPECT_EQ(r().wait(), 0);  // replaced once the copy took over
  EXPECT_EQ(r().j.count("ui.Finish"), 0u);
  EXPECT_TRUE(r().inOrder({"ui.Message: " + std::string(text::ELEVATING), "elevator.Relaunch: started", "media.Close",
                           "tap1.Close: program closing"}))
      << r().dump();
  EXPECT_NE(r().logText().find("replaced by the administrator copy"), std::string::npos);
  EXPECT_EQ(elevator->wait(), 0) << "the administrator copy failed";
  ASSERT_FALSE(elevator->handoverPath.empty());
  EXPECT_FALSE(std::filesystem::exists(elevator->handoverPath)) << "the handover file outlived the handover";
  std::string events = r().events("close");
  EXPECT_NE(events.find(R"("grant":"elevate")"), std::string::npos) << events;
}

// Runs only as the copy started by the test above.
TEST(AdministratorCopy, CarriesTheSessionOn) {
  const char* path = std::getenv(kCopyHandoverEnv);
  const char* ca = std::getenv(kCopyCAEnv);
  if (!path || !ca) GTEST_SKIP() << "runs only as the administrator copy";
  auto h = readHandover(path);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto tls = trust(ca);
  ASSERT_TRUE(tls.has_value());
  serverRig rig(h->Server, *tls);
  rig.p.Handover = *h;
  rig.p.Join = nullptr;  // a handover never joins
  rig.ui->onConnected = [](const Actions& a) { a.End(); };
  rig.start();
  EXPECT_EQ(rig.wait(), 0) << rig.dump();
  EXPECT_EQ(rig.j.count("ui.AskCode"), 0u);
  EXPECT_EQ(rig.j.count("ui.AskConsent"), 0u);
  EXPECT_EQ(rig.j.with("ui.Finish"), std::vector<std::string>{finish(text::ENDED)});
  EXPECT_NE(rig.logText().find("carrying on the session as administrator"), std::string::npos);
  rig.sessionID = h->SessionID;
  std::string events = rig.events("close");
  auto open = events.find(R"("grant":"elevate")");
  ASSERT_NE(open, std::string::npos) << events;
  std::string mine = events.substr(open);
  auto ready = mine.find(R"("type":"provider_brand_ready")");
  auto bye = mine.find(R"("type":"signal")");
  EXPECT_NE(bye, std::string::npos) << mine;
  EXPECT_LT(ready, bye);
  EXPECT_EQ(mine.find(R"("type":"consent")"), std::string::npos) << mine;
}

}  // namespace
}  // namespace fernlight::app
