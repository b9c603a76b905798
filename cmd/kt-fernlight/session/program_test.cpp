// The session driver against a scripted UI, fake media and chat, and scripted
// gateway connections, on a fake clock: every phase, every way out and its exit
// code, the reconnection schedule and the close-down.
#include "cmd/kt-fernlight/session/program.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

#include "cmd/kt-fernlight/testing/fake_session.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "internal/base/fake_clock.h"
#include "internal/chatwin/fake_host_child.h"
#include "internal/chatwin/web_surface.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;
using testing::fakeChatOpener;
using testing::fakeMediaFactory;
using testing::gatewayScript;
using testing::journal;
using testing::scriptedConn;
using testing::scriptedUI;

constexpr std::string_view kSession = "00000000-0000-4000-8000-0000000000aa";

std::string sent(int conn, std::string_view json) {
  return "conn" + std::to_string(conn) + ".Send: " + std::string(json);
}
std::string finish(std::string_view text) { return "ui.Finish: " + std::string(text); }
std::string message(std::string_view text) { return "ui.Message: " + std::string(text); }

class fakeElevator final : public Elevator {
 public:
  explicit fakeElevator(journal& j) : j_(j) {}
  bool Elevated() override { return elevated; }
  base::Error Relaunch(const handover& h) override {
    j_.add("elevator.Relaunch: " + handoverJSON(h));
    if (hold) hold->Wait();
    return fail;
  }
  bool elevated = false;
  base::Error fail;
  const base::Latch* hold = nullptr;

 private:
  journal& j_;
};

class fakeInstaller final : public Installer {
 public:
  explicit fakeInstaller(journal& j) : j_(j) {}
  base::Error Install(const base::Context& ctx, std::string_view url, std::string_view key) override {
    j_.add("installer.Install: " + std::string(url) + " " + std::string(key));
    if (!throws.empty()) throw std::runtime_error(throws);
    base::Error err = finishNow ? base::Error() : (ctx.Done().Wait(), ctx.Err());
    j_.add("installer.done");
    return err;
  }
  bool finishNow = false;
  std::string throws;  // thrown from Install when not empty

 private:
  journal& j_;
};

// One Program wired to fakes, run on a thread of its own.
struct rig {
  rig() {
    p.UI = ui;
    p.Media = media.factory();
    p.OpenChat = chat.opener();
    p.Log = base::Logger::Text(logs, {.clock = clock});
    p.Join = [this](const base::Context&, std::string_view code) -> base::Result<joinResult> {
      j.add("join: " + std::string(code));
      if (join) return join(code);
      joinResult r;
      r.SessionID = kSession;
      r.ConnectToken = "ct-1";
      r.GatewayURL = "wss://gw.test/gateway";
      r.Technician = "Dev Technician";
      r.AllowInstall = true;
      return r;
    };
    p.Dial = [this](const base::Context&, std::string_view url,
                    std::string_view token) -> base::Result<std::shared_ptr<app::conn>> {
      int n = ++dials;
      j.add("dial" + std::to_string(n) + ": " + std::string(url) + " " + std::string(token));
      dialTimes.push_back(clock->Monotonic());
      if (dialFails) {
        if (base::Error err = dialFails(n)) return base::Fail(err);
      }
      auto c = std::make_shared<scriptedConn>(j, n);
      auto s = scripts.contains(n) ? scripts[n] : script;
      c->onSend = [s](scriptedConn& conn, const contract::Value& m) { s(conn, m); };
      std::lock_guard lock(mu);
      conns[n] = c;
      return c;
    };
    p.WhoAmI = [this]() -> base::Result<Identity> {
      if (whoFails) return base::Fail(whoFails);
      return Identity{2, "S-1-5-21-1000"};
    };
    p.Code = "123456";
    p.Server = "https://help.test//";
    p.ComputerName = "LAB-PC";
    p.Version = "0.2.0";
  }
  ~rig() {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
      interrupt();
      result.wait();
    }
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    interrupt = cancel;
    result = std::async(std::launch::async, [this, ctx] { return p.Run(ctx); });
  }
  int wait() {
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return; journal:\n" << dump();
      interrupt();
    }
    return result.get();
  }
  int run() {
    start();
    return wait();
  }
  std::shared_ptr<scriptedConn> conn(int n) {
    std::lock_guard lock(mu);
    return conns[n];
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
  // Presses an action once the connected screen has it.
  void press(std::function<void()> Actions::*which) {
    ASSERT_TRUE(j.waitFor("ui.ShowConnected"));
    (ui->actions().*which)();
  }
  // Whether entries with these prefixes came in this order.
  bool inOrder(std::initializer_list<std::string_view> prefixes) const {
    std::size_t from = 0;
    for (auto p : prefixes) {
      long at = j.find(p, from);
      if (at < 0) return false;
      from = static_cast<std::size_t>(at) + 1;
    }
    return true;
  }

  journal j;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<scriptedUI> ui = std::make_shared<scriptedUI>(j);
  fakeMediaFactory media{j};
  fakeChatOpener chat{j};
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  gatewayScript script{std::string(kSession)};
  std::map<int, gatewayScript> scripts;
  std::function<base::Result<joinResult>(std::string_view)> join;
  std::function<base::Error(int)> dialFails;
  base::Error whoFails;
  std::vector<base::MonoTime> dialTimes;
  int dials = 0;
  std::mutex mu;
  std::map<int, std::shared_ptr<scriptedConn>> conns;
  Program p;
  base::CancelFunc interrupt;
  std::future<int> result;
};

const std::string kResume = R"({"type":"resume_token","token":"rt-1","reconnectSeconds":30})";

TEST(DriverCode, CodeScreenAndJoin) {
  struct {
    std::string name, code;
    std::vector<std::optional<std::string>> typed;
    std::vector<std::string> want;  // journal entries up to the join
  } cases[] = {
      {"code from the command line", "12-34 56", {}, {"join: 123456"}},
      {"five digits ask without a note", "12345", {"654321"}, {"ui.AskCode: ", "join: 654321"}},
      {"letters ask again",
       "",
       {"abcdef", "111 222"},
       {"ui.AskCode: ", "ui.AskCode: " + std::string(text::NOTE_EMPTY), "join: 111222"}},
  };
  for (const auto& c : cases) {
    rig r;
    r.p.Code = c.code;
    for (const auto& t : c.typed) r.ui->codes.push_back(t);
    r.join = [](std::string_view) -> base::Result<joinResult> {
      return base::Fail(base::Error(std::make_shared<joinError>(404, "gone", "")));
    };
    EXPECT_EQ(r.run(), 1) << c.name;
    std::vector<std::string> got;
    for (const auto& e : r.j.all()) {
      if (e.starts_with("ui.AskCode") || e.starts_with("join")) got.push_back(e);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r.j.count("ui.Status: " + std::string(text::CONNECTING)), 1u) << c.name;
    EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::REACH)}) << c.name;
    EXPECT_NE(r.logText().find("could not join"), std::string::npos);
  }
}

TEST(DriverCode, WindowClosedBeforeACode) {
  rig r;
  r.p.Code = "";
  EXPECT_EQ(r.run(), 1);
  EXPECT_EQ(r.j.count("ui.Finish"), 0u);
  EXPECT_EQ(r.j.count("join"), 0u);
  EXPECT_NE(r.logText().find("closed before a code was given"), std::string::npos);
}

TEST(DriverCode, RetryableRefusalsBringTheCodeScreenBack) {
  rig r;
  r.ui->codes = {"222222", "333333", "444444"};
  std::vector<joinError> answers = {{400, "bad_format", ""}, {429, "locked", ""}, {400, "wrong_code", ""}};
  std::size_t n = 0;
  r.join = [&](std::string_view) -> base::Result<joinResult> {
    if (n < answers.size()) return base::Fail(base::Error(std::make_shared<joinError>(answers[n++])));
    return base::Fail(base::Error(std::make_shared<joinError>(404, "no_such_endpoint", "")));
  };
  r.p.Code = "000000";
  EXPECT_EQ(r.run(), 1);
  EXPECT_EQ(r.j.with("ui.AskCode"), (std::vector<std::string>{"ui.AskCode: " + std::string(text::NOTE_WRONG),
                                                              "ui.AskCode: " + std::string(text::NOTE_LOCKED),
                                                              "ui.AskCode: " + std::string(text::NOTE_WRONG)}));
  EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::REACH)});
}

TEST(DriverHandshake, FailuresAndTheirTexts) {
  struct {
    std::string name;
    std::function<void(gatewayScript&)> change;
    std::string_view waitSent;  // the time-out is awaited after this was sent
    std::string_view text;
  } cases[] = {
      {"no brand envelope in time", [](gatewayScript& s) { s.answerHello = false; }, "hello", text::VERIFY},
      {"no ready in time", [](gatewayScript& s) { s.answerBrandReady = false; }, "provider_brand_ready", text::REACH},
      {"ended while the brand is awaited", [](gatewayScript& s) { s.endedOn = "hello"; }, "", text::VERIFY},
      {"ended while ready is awaited", [](gatewayScript& s) { s.endedOn = "provider_brand_ready"; }, "", text::REACH},
      {"company in other letter case", [](gatewayScript& s) { s.company = "dev support ltd"; }, "", text::VERIFY},
      {"company with an extra blank", [](gatewayScript& s) { s.company = "Dev Support Ltd "; }, "", text::VERIFY},
      {"ready for another session", [](gatewayScript& s) { s.readyExtra = R"(,"sessionId":"other")"; }, "",
       text::VERIFY},
  };
  for (const auto& c : cases) {
    rig r;
    c.change(r.script);
    r.start();
    if (!c.waitSent.empty()) {
      ASSERT_TRUE(
          r.j.waitFor("conn1.Send: {\"" + std::string(c.waitSent == "hello" ? "computerName" : "providerConnection")))
          << c.name;
      ASSERT_TRUE(r.clock->BlockUntilPending(1)) << c.name;
      r.clock->Advance(30s);
    }
    EXPECT_EQ(r.wait(), 1) << c.name;
    EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(c.text)}) << c.name << "\n" << r.dump();
    EXPECT_NE(r.logText().find("the gateway did not get ready"), std::string::npos) << c.name;
    EXPECT_EQ(r.j.count("ui.AskConsent"), 0u) << c.name;
    EXPECT_TRUE(r.inOrder({"ui.Finish", "conn1.Close: program closing"})) << c.name;
  }
}

TEST(DriverHandshake, HelloAndBrandReadyOnTheWire) {
  rig r;
  r.ui->consent = [](const base::Context&) { return false; };
  EXPECT_EQ(r.run(), 0);
  auto sends = r.j.with("conn1.Send");
  ASSERT_GE(sends.size(), 2u);
  EXPECT_EQ(
      sends[0],
      sent(1,
           R"({"computerName":"LAB-PC","features":["session_data","session_privacy_audio",)"
           R"("session_recording","provider-branding-v1","session_resume"],"programVersion":"0.2.0","type":"hello"})"));
  EXPECT_EQ(sends[1], sent(1, R"({"providerConnection":"0123456789abcdef0123456789abcdef","providerId":)"
                              R"("00000000-0000-4000-8000-000000000002","revision":"1","sessionId":")" +
                                  std::string(kSession) + R"(","type":"provider_brand_ready"})"));
  EXPECT_EQ(r.j.with("dial1"), std::vector<std::string>{"dial1: wss://gw.test/gateway ct-1"});
  EXPECT_EQ(r.p.provider.DisplayName(), "Dev Support Ltd");
}

TEST(DriverConsent, WaysOut) {
  struct {
    std::string name;
    std::function<void(rig&)> change;
    int code;
    std::string_view text;
    std::string consentSent;  // empty: none
    std::string lostLog;      // the lost-link record with its cause; empty: none
  } cases[] = {
      {"refused", [](rig& r) { r.ui->consent = [](const base::Context&) { return false; }; }, 0, text::REFUSE,
       R"({"granted":false,"type":"consent"})"},
      {"withdrawn while asking",
       [](rig& r) {
         r.ui->consent = nullptr;
         r.script.afterReady = {R"({"type":"signal","from":"operator:x","payload":"{}"})",
                                R"({"type":"ended","reason":""})"};
       },
       0, text::WITHDRAWN, ""},
      {"link lost while asking",
       [](rig& r) {
         r.ui->consent = nullptr;
         r.script.afterReady = {R"(not json)"};
       },
       1, text::LOST, "",
       R"(level=WARN msg="connection to the gateway lost" error="unreadable message from the gateway)"},
      {"signed-in session unknown",
       [](rig& r) { r.whoFails = base::NewError("running in session 0, not in a person's session"); }, 1, text::SHARE,
       R"({"granted":false,"type":"consent"})"},
      {"ended while active is awaited", [](rig& r) { r.script.endedOn = "consent"; }, 1, text::ENDED,
       R"({"granted":true,"loggedInSessionId":2,"type":"consent","userSid":"S-1-5-21-1000"})"},
      {"refused by the gateway while active is awaited",
       [](rig& r) { r.script.answerConsent = R"({"type":"refused","about":"consent","code":"policy"})"; }, 1,
       text::REACH, R"({"granted":true,"loggedInSessionId":2,"type":"consent","userSid":"S-1-5-21-1000"})"},
  };
  for (const auto& c : cases) {
    rig r;
    c.change(r);
    EXPECT_EQ(r.run(), c.code) << c.name << "\n" << r.dump();
    EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(c.text)}) << c.name << "\n" << r.dump();
    EXPECT_EQ(r.j.count("ui.AskConsent: Ada for Dev Support Ltd"), 1u) << c.name;
    auto consents = r.j.with(sent(1, R"({"granted")"));
    EXPECT_EQ(consents,
              c.consentSent.empty() ? std::vector<std::string>{} : std::vector<std::string>{sent(1, c.consentSent)})
        << c.name;
    EXPECT_EQ(r.j.count("media.Start"), 0u) << c.name;
    if (c.lostLog.empty()) {
      EXPECT_EQ(r.logText().find("connection to the gateway lost"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(r.logText().find(c.lostLog), std::string::npos) << c.name << "\n" << r.logText();
    }
  }
}

TEST(DriverConsent, ResumedReadyAsksUnlessThisIsTheAdministratorCopy) {
  {
    rig r;  // a plain start whose ready says resumed: the person is asked all the same
    r.script.readyExtra = R"(,"resumed":true)";
    r.ui->onConnected = [](const Actions& a) { a.End(); };
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(r.j.count("ui.AskConsent"), 1u);
    EXPECT_EQ(r.j.count(sent(1, R"({"payload":"{\"v\":1,\"kind\":\"bye\"}")")), 0u);
  }
  {
    rig r;  // the administrator copy carries the session on without a question
    r.p.Handover = handover{std::string(kSession), "wss://gw.test/gateway", "et-1", "", "Dev Technician", ""};
    r.p.Code = "";
    r.script.readyExtra = R"(,"resumed":true)";
    r.ui->onConnected = [](const Actions& a) { a.End(); };
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(r.j.count("ui.AskCode"), 0u);
    EXPECT_EQ(r.j.count("join"), 0u);
    EXPECT_EQ(r.j.count("ui.AskConsent"), 0u);
    EXPECT_EQ(r.j.with("dial1"), std::vector<std::string>{"dial1: wss://gw.test/gateway et-1"});
    EXPECT_TRUE(r.inOrder({"media.Start", sent(1, R"({"payload":"{\"v\":1,\"kind\":\"bye\"}","type":"signal"})")}))
        << r.dump();
    EXPECT_NE(r.logText().find("carrying on the session as administrator"), std::string::npos);
    EXPECT_FALSE(r.ui->info().AllowInstall);  // a handover never carries the join's allowance
  }
}

TEST(DriverConnected, EndAndTheCloseDownOrder) {
  rig r;
  r.script.afterActive = {kResume, R"({"type":"chat","chatId":1,"text":"hello"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_TRUE(r.inOrder({"media.Close", sent(1, R"({"type":"end","why":"end_pressed"})"), finish(text::ENDED),
                         "chat.Close", "conn1.Close: program closing"}))
      << r.dump();
  EXPECT_EQ(r.j.count("media.Close"), 1u);
  EXPECT_EQ(r.j.count("conn1.Close"), 1u);
  EXPECT_NE(r.logText().find("End pressed"), std::string::npos);
  ConnectedInfo info = r.ui->info();
  EXPECT_EQ(info.Technician, "Ada");
  EXPECT_EQ(info.Provider.DisplayName(), "Dev Support Ltd");
  EXPECT_TRUE(info.Chat);
  EXPECT_FALSE(info.AllowInstall);  // no Installer in this build
}

// The media calls back from its own threads right up to Close; every way out
// closes it before Run returns, so no callback meets a driver that is gone (the
// fake fails the test for a callback after Close returned).
TEST(DriverConnected, MediaCallbacksRaceCloseOnEveryWayOut) {
  const std::string racing = R"({"payload":"{\"v\":1,\"kind\":\"candidate\"}","type":"signal"})";
  struct {
    std::string name;
    std::function<void(rig&)> end;
    int code;
    std::size_t media;
  } cases[] = {
      {"End pressed", [](rig& r) { r.press(&Actions::End); }, 0, 1},
      {"ended by the gateway", [](rig& r) { r.conn(1)->push(R"({"type":"ended","reason":"x"})"); }, 0, 1},
      {"replaced", [](rig& r) { r.conn(1)->push(R"({"type":"replaced"})"); }, 0, 1},
      {"link lost", [](rig& r) { r.conn(1)->fail(base::NewError("connection reset")); }, 1, 1},
      {"interrupt", [](rig& r) { r.interrupt(); }, 0, 1},
      {"reconnected, then End",
       [&racing](rig& r) {
         r.conn(1)->fail(base::NewError("connection reset"));
         ASSERT_TRUE(r.clock->BlockUntilPending(1));
         r.clock->Advance(1s);
         ASSERT_TRUE(r.j.waitFor(sent(2, racing)));
         r.press(&Actions::End);
       },
       0, 2},
  };
  for (const auto& c : cases) {
    rig r;
    r.media.race = true;
    r.script.afterActive = {R"({"type":"chat","chatId":1,"text":"hello"})"};
    if (c.media == 2) r.script.afterActive.insert(r.script.afterActive.begin(), kResume);
    r.start();
    ASSERT_TRUE(r.j.waitFor(sent(1, racing))) << c.name << "\n" << r.dump();
    ASSERT_TRUE(r.j.waitFor("chat.Add")) << c.name;
    c.end(r);
    EXPECT_EQ(r.wait(), c.code) << c.name;
    ASSERT_EQ(r.media.made.size(), c.media) << c.name << "\n" << r.dump();
    EXPECT_EQ(r.j.count("media.Close"), c.media) << c.name;
    for (const auto& m : r.media.made) EXPECT_GT(m->rounds(), 0) << c.name;
  }
}

TEST(DriverConnected, MediaRequestFollowsReady) {
  rig r;
  r.script.readyExtra = R"(,"fileUpload":false,"fileDownload":null,"maxFileBytes":1000,"input":false)";
  r.ui->onConnected = [](const Actions&) {};
  r.start();
  ASSERT_TRUE(r.j.waitFor("media.Start"));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  auto m = r.media.last();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->req.Input);
  EXPECT_TRUE(m->req.Clipboard);
  EXPECT_TRUE(m->req.Files);
  EXPECT_TRUE(m->req.NoUpload);
  EXPECT_FALSE(m->req.NoDownload);
  EXPECT_EQ(m->req.MaxFileBytes, 1000);
  EXPECT_TRUE(m->req.Audio);
  EXPECT_TRUE(m->req.Chat);
  EXPECT_TRUE(m->req.ShowTyping);
}

TEST(DriverConnected, SendersReachTheGatewayUntilTheLinkIsGone) {
  rig r;
  r.script.afterActive = {R"({"type":"chat","chatId":1,"text":"hello"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  auto m = r.media.last();
  ASSERT_TRUE(m);
  m->send(R"({"v":1,"kind":"answer"})");
  m->req.ReportFeature(true, "operator:t1", "");
  m->req.Report(Activity{"clipboard", "to_device", 12, "a.txt", "operator:t1"});
  m->req.Report(Activity{"file", "from_device", 34, "a.txt", "operator:t1"});
  m->req.ShowTyping("operator:t1", true);
  r.chat.last()->options.OnTyping(true);
  r.chat.last()->options.OnSend("thank you");
  ASSERT_TRUE(r.j.waitFor("chat.Add: You"));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_TRUE(r.inOrder({
      sent(1, R"({"payload":"{\"v\":1,\"kind\":\"answer\"}","type":"signal"})"),
      sent(1, R"({"by":"operator:t1","feature":"audio","on":true,"type":"feature"})"),
      sent(
          1,
          R"({"activity":{"by":"operator:t1","bytes":12,"direction":"to_device","kind":"clipboard"},"type":"activity"})"),
      sent(
          1,
          R"({"activity":{"by":"operator:t1","bytes":34,"direction":"from_device","kind":"file","name":"a.txt"},"type":"activity"})"),
      "chat.Typing: on",
      "media.PersonTyping: on",
      sent(1, R"({"text":"thank you","type":"chat"})"),
      "chat.Add: You|thank you (mine)",
  })) << r.dump();
  // After Run the link is gone: a late sender drops its message.
  std::size_t before = r.j.count("conn1.Send");
  m->send("late");
  EXPECT_EQ(r.j.count("conn1.Send"), before);
}

TEST(DriverConnected, ChatLinesWithRepeatedIds) {
  rig r;
  r.script.afterActive = {
      R"({"type":"chat","chatId":1,"name":"","text":"first","at":"2024-05-01T10:00:00.5+02:00"})",
      R"({"type":"chat","chatId":1,"name":"","text":"first"})",
      R"({"type":"chat","chatId":0,"text":"no id"})",
      R"({"type":"chat","chatId":2,"name":"  Bob ","text":"second","at":"yesterday"})",
  };
  r.start();
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"chatId":2,"type":"chat_seen"})")));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.with("chat.Add"), (std::vector<std::string>{"chat.Add: Ada|first", "chat.Add: Bob|second"}));
  EXPECT_EQ(r.j.count(sent(1, R"({"chatId":1,"type":"chat_seen"})")), 2u);
  EXPECT_EQ(r.j.count(sent(1, R"({"chatId":0,"type":"chat_seen"})")), 0u);
  EXPECT_EQ(r.j.count("chat.Open"), 1u);
  auto lines = r.chat.last()->lines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].At.has_value());
  EXPECT_EQ(*lines[0].At, base::SysTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 8h + 500ms);
  EXPECT_FALSE(lines[1].At.has_value());
}

// The chat window itself, its web surface on a fake chat host child, and a
// native surface that journals what it is given: "native.render <first id>..<last id>".
struct realChat {
  explicit realChat(rig& r) : r(r) {
    r.p.OpenChat = [this](Options o) -> base::Result<std::shared_ptr<Window>> {
      o.Host = {"kt-fernlight.exe", "-chat-window", "dir"};
      chatwin::openers with;
      with.clock = this->r.clock;
      with.native = [this](const std::shared_ptr<chatwin::window>&) -> base::Result<std::shared_ptr<chatwin::surface>> {
        return std::shared_ptr<chatwin::surface>(std::make_shared<native>(this->r.j));
      };
      with.web = [this](const std::shared_ptr<chatwin::window>& w, const std::vector<std::string>& h) {
        return chatwin::startWebWith(w, h, launch.launcher(), this->r.clock);
      };
      auto opened = chatwin::openWith(std::move(o), with);
      this->r.j.add("chat.opened");
      return opened;
    };
  }
  ~realChat() {
    for (auto& c : launch.children) {
      c->exit();
      EXPECT_TRUE(c->out->waitUntil([&] { return c->wasReleased(); }));
    }
  }
  // The child, once the first chat line opened the window.
  chatwin::fakeChildState& child() {
    EXPECT_TRUE(r.j.waitFor("chat.opened"));
    return *launch.children.at(0);
  }
  // Technician lines from..to, each seen by the driver.
  void technician(int from, int to) {
    for (int id = from; id <= to; ++id) {
      r.conn(1)->push(R"({"type":"chat","chatId":)" + std::to_string(id) + R"(,"text":"line )" + std::to_string(id) +
                      R"("})");
      if (id % 100 == 0 || id == to) {
        ASSERT_TRUE(r.j.waitFor(sent(1, R"({"chatId":)" + std::to_string(id) + R"(,"type":"chat_seen"})")));
      }
    }
  }

  struct native final : chatwin::surface {
    explicit native(journal& j) : j(j) {}
    void attention() override { j.add("native.attention"); }
    void close() override { j.add("native.close"); }
    void render(const chatwin::View& v, const std::vector<Line>&) override {
      j.add("native.render " + (v.Lines.empty()
                                    ? std::string()
                                    : std::to_string(v.Lines.front().ID) + ".." + std::to_string(v.Lines.back().ID)));
    }
    void show() override { j.add("native.show"); }
    void typing(bool) override {}
    journal& j;
  };

  rig& r;
  chatwin::fakeLauncher launch;
};

TEST(DriverConnected, AChatChildThatStopsReadingHoldsUpNeitherTheSessionNorEnd) {
  for (bool failedFirst : {true, false}) {
    rig r;
    realChat chat(r);
    r.script.afterActive = {R"({"type":"chat","chatId":1,"text":"line 1"})"};
    r.start();
    auto& child = chat.child();
    child.in->setCapacity(0);  // it takes the first view and nothing after it
    child.say(R"({"event":"ready"})");
    // Until the surface has read that, the window holds its lines back, and a close
    // would go to the child as its first line, leaving it nothing to be stuck on.
    ASSERT_TRUE(child.in->waitUntil([&] { return child.in->unread() > 0; }));
    chat.technician(2, 600);
    // The stall counts from the writer's last write: the clock moves once it is stuck.
    auto writerStuck = [&] { return child.in->waitUntil([&] { return child.in->waitingWriters() == 1; }); };
    if (failedFirst) {
      // Nothing taken for the stall time: the native window has the whole conversation.
      ASSERT_TRUE(writerStuck());
      r.clock->Advance(chatwin::kWriteStall);
      ASSERT_TRUE(r.j.waitFor("native.attention")) << r.dump();
      EXPECT_EQ(r.j.with("native.render"), std::vector<std::string>{"native.render 101..600"});
      EXPECT_TRUE(child.wasKilled());
    }
    // End goes through with the clock standing still.
    r.press(&Actions::End);
    EXPECT_EQ(r.wait(), 0);
    EXPECT_TRUE(r.inOrder({sent(1, R"({"type":"end","why":"end_pressed"})"), "conn1.Close: program closing"}));
    EXPECT_EQ(r.j.count("native.close"), failedFirst ? 1u : 0u);
    if (!failedFirst) {
      // And the child left behind is ended once the stall time has passed.
      EXPECT_FALSE(child.wasKilled());
      ASSERT_TRUE(writerStuck());
      r.clock->Advance(chatwin::kWriteStall);
      EXPECT_TRUE(child.out->waitUntil([&] { return child.wasKilled(); }));
      EXPECT_EQ(r.j.count("native."), 0u);
    }
  }
}

TEST(DriverConnected, AChatChildThatFloodsHoldsUpNothingAndTheNativeWindowGetsEveryLine) {
  rig r;
  realChat chat(r);
  r.script.afterActive = {R"({"type":"chat","chatId":1,"text":"line 1"})"};
  r.start();
  auto& child = chat.child();
  child.say(R"({"event":"ready"})");
  constexpr int kMessages = 600;  // more than the conversation keeps
  for (int i = 1; i <= kMessages; ++i) {
    child.say(R"({"send":{"id":)" + std::to_string(i) + R"(,"text":"m)" + std::to_string(i) + R"("}})");
  }
  chat.technician(2, 3);
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"text":"m600","type":"chat"})"), 1, 120s)) << r.dump();
  // Every message went to the gateway once, in the order the person sent them.
  auto sentChat = r.j.with(sent(1, R"({"text":"m)"));
  ASSERT_EQ(sentChat.size(), std::size_t(kMessages));
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_EQ(sentChat[std::size_t(i - 1)], sent(1, R"({"text":"m)" + std::to_string(i) + R"(","type":"chat"})"));
  }
  // Each line is in the conversation once its acknowledgement went to the child.
  ASSERT_TRUE(child.in->waitUntil([&] {
    auto lines = child.in->lines();
    return std::find(lines.begin(), lines.end(), R"({"sent":{"id":600,"ok":true}})") != lines.end();
  }));
  // The child gives up: the native window takes over with the whole conversation.
  child.exit();
  ASSERT_TRUE(r.j.waitFor("native.attention")) << r.dump();
  // The newest 500 of the 603 lines. The last render is the one the person sees:
  // the window may render more than once while it changes hands.
  ASSERT_TRUE(r.j.waitFor("native.render 104..603")) << r.dump();
  EXPECT_EQ(r.j.with("native.render").back(), "native.render 104..603");
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count("native.close"), 1u);
}

TEST(DriverConnected, ChatOffShowsNothingAndSendsNoSeen) {
  rig r;
  r.script.readyExtra = R"(,"chat":false)";
  r.script.afterActive = {R"({"type":"chat","chatId":1,"text":"hello"})",
                          R"({"type":"control","inputHolder":"operator:t"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("media.Control"));
  r.press(&Actions::Chat);
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count("chat."), 0u);
  EXPECT_EQ(r.j.count(sent(1, R"({"chatId":1)")), 0u);
  EXPECT_FALSE(r.ui->info().Chat);
  EXPECT_FALSE(r.media.last()->req.ShowTyping);
}

TEST(DriverConnected, ControlAndSignalReachTheMedia) {
  rig r;
  r.script.afterActive = {
      R"({"type":"control","inputHolder":"operator:t1","inputUntil":"2024-05-01T10:05:00Z"})",
      R"({"type":"signal","from":"operator:t1","payload":"{\"v\":1,\"kind\":\"offer\"}"})",
      R"({"type":"control"})",
      R"({"type":"mystery"})",
  };
  r.start();
  ASSERT_TRUE(r.j.waitFor("media.Control", 2));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.with("media.Control"),
            (std::vector<std::string>{"media.Control: operator:t1|2024-05-01T10:05:00Z", "media.Control: |"}));
  EXPECT_EQ(r.j.with("media.Signal"), std::vector<std::string>{R"(media.Signal: operator:t1|{"v":1,"kind":"offer"})"});
}

TEST(DriverConnected, NoticeOrMediaFailing) {
  for (bool notice : {true, false}) {
    rig r;
    if (notice) {
      r.ui->connectedErr = base::NewError("no bar");
    } else {
      r.media.fail = base::NewError("screen source: no screen");
    }
    EXPECT_EQ(r.run(), 1);
    EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(notice ? text::NOTICE : text::SHARE)});
    EXPECT_TRUE(r.inOrder({sent(1, R"({"type":"end","why":"program_closed"})"), "ui.Finish", "chat.", "conn1.Close"}) ||
                r.inOrder({sent(1, R"({"type":"end","why":"program_closed"})"), "ui.Finish", "conn1.Close"}))
        << r.dump();
    EXPECT_EQ(r.j.count("media.Close"), 0u);
  }
}

TEST(DriverConnected, EndedAndReplaced) {
  for (std::string type : {"ended", "replaced"}) {
    rig r;
    r.script.afterActive = {R"({"type":")" + type + R"(","reason":"done"})"};
    EXPECT_EQ(r.run(), 0) << type;
    EXPECT_EQ(r.j.with("ui.Finish"),
              type == "ended" ? std::vector<std::string>{finish(text::ENDED)} : std::vector<std::string>{})
        << type;
    EXPECT_TRUE(r.inOrder({"media.Close", "conn1.Close: program closing"})) << type;
  }
}

TEST(DriverConnected, InterruptTellsTheGatewayOnAFreshDeadline) {
  rig r;
  r.start();
  ASSERT_TRUE(r.j.waitFor("media.Start"));
  r.interrupt();
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count(sent(1, R"({"type":"end","why":"program_closed"})")), 1u) << r.dump();
  EXPECT_EQ(r.j.count("ui.Finish"), 0u);
  EXPECT_TRUE(r.inOrder({sent(1, R"({"type":"end")"), "media.Close", "chat.", "conn1.Close: program closing"}) ||
              r.inOrder({sent(1, R"({"type":"end")"), "media.Close", "conn1.Close: program closing"}));
}

TEST(DriverConnected, InterruptBeforeTheQuestionEndsWithTheStepsText) {
  rig r;
  r.script.answerHello = false;
  r.start();
  ASSERT_TRUE(r.j.waitFor("conn1.Send"));
  r.interrupt();
  EXPECT_EQ(r.wait(), 1);
  EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::VERIFY)});
}

TEST(DriverConnected, MessagesQueuedBeforeALinkErrorComeFirst) {
  rig r;
  r.script.afterActive = {R"({"type":"chat","chatId":1,"text":"one"})", R"({"type":"chat","chatId":2,"text":"two"})",
                          R"({"type":"control","inputHolder":"operator:t"})",
                          R"({"type":"chat","chatId":3,"text":"three"})",
                          R"({"type":"chat","chatId":3.5})"};  // unreadable: the link ends here
  EXPECT_EQ(r.run(), 1);
  EXPECT_TRUE(r.inOrder({"chat.Add: Ada|one", "chat.Add: Ada|two", "media.Control", "chat.Add: Ada|three",
                         "media.Close", finish(text::LOST)}))
      << r.dump();
  EXPECT_NE(r.logText().find("connection to the gateway lost"), std::string::npos);
  EXPECT_NE(r.logText().find("unreadable message from the gateway"), std::string::npos);
}

TEST(DriverConnected, EventQueueHoldsEightPresses) {
  rig r;
  base::Latch release;
  auto elevator = std::make_shared<fakeElevator>(r.j);
  elevator->hold = &release;
  r.p.Elevator = elevator;
  r.script.afterActive = {};
  r.start();
  r.press(&Actions::Elevate);
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"type":"elevate"})")));
  r.conn(1)->push(R"({"type":"elevate","token":"et-9"})");
  ASSERT_TRUE(r.j.waitFor("elevator.Relaunch"));
  for (int i = 0; i < 9; ++i) r.ui->actions().Chat();  // the driver is busy in Relaunch
  release.Set();
  ASSERT_TRUE(r.j.waitFor("chat.Show", 8));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count("chat.Show"), 8u);
  EXPECT_EQ(r.j.count("chat.Open"), 1u);
}

TEST(DriverConnected, ElevationOnlyWhenAskedAndTheReplacementTimer) {
  rig r;
  auto elevator = std::make_shared<fakeElevator>(r.j);
  r.p.Elevator = elevator;
  // An elevate the person did not ask for is not acted on.
  r.script.afterActive = {R"({"type":"elevate","token":"et-0"})", R"({"type":"chat","chatId":1,"text":"x"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  EXPECT_EQ(r.j.count("elevator.Relaunch"), 0u);

  r.press(&Actions::Elevate);
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"type":"elevate"})")));
  EXPECT_EQ(r.j.count(message(text::ELEVATING)), 1u);
  r.conn(1)->push(R"({"type":"elevate","token":"et-1"})");
  r.conn(1)->push(R"({"type":"elevate","token":"et-2"})");  // a second one for the same press
  ASSERT_TRUE(r.j.waitFor("elevator.Relaunch"));
  EXPECT_EQ(r.j.with("elevator.Relaunch"),
            std::vector<std::string>{"elevator.Relaunch: " +
                                     handoverJSON({std::string(kSession), "wss://gw.test/gateway", "et-1",
                                                   "https://help.test//", "Ada", "https://help.test/install.ps1"})});
  ASSERT_TRUE(r.clock->BlockUntilPending(1));
  r.clock->Advance(89s);
  EXPECT_EQ(r.j.count(message(text::NOADMIN)), 0u);
  r.clock->Advance(1s);
  ASSERT_TRUE(r.j.waitFor(message(text::NOADMIN)));
  EXPECT_NE(r.logText().find("the administrator copy did not take over in time; carrying on"), std::string::npos);

  // A refused or failed relaunch says so and carries on.
  elevator->fail = errNotAllowed;
  r.press(&Actions::Elevate);
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"type":"elevate"})"), 2));
  r.conn(1)->push(R"({"type":"elevate","token":"et-3"})");
  ASSERT_TRUE(r.j.waitFor(message(text::NOADMIN), 2));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count("elevator.Relaunch"), 2u);
}

TEST(DriverConnected, ElevateIgnoredWhenAlreadyElevated) {
  rig r;
  auto elevator = std::make_shared<fakeElevator>(r.j);
  elevator->elevated = true;
  r.p.Elevator = elevator;
  r.start();
  r.press(&Actions::Elevate);
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count(sent(1, R"({"type":"elevate"})")), 0u);
  EXPECT_EQ(r.j.count(message(text::ELEVATING)), 0u);
  EXPECT_TRUE(r.ui->info().Elevated);
}

TEST(DriverConnected, InstallOnlyWhenAskedOneTaskAtATime) {
  rig r;
  auto installer = std::make_shared<fakeInstaller>(r.j);
  r.p.Installer = installer;
  r.script.afterActive = {R"({"type":"install","siteKey":"unasked"})", R"({"type":"chat","chatId":1,"text":"x"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  EXPECT_TRUE(r.ui->info().AllowInstall);
  r.press(&Actions::Install);
  r.press(&Actions::Install);  // asked once only
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"type":"install"})")));
  r.conn(1)->push(R"({"type":"install","siteKey":"key-1"})");
  r.conn(1)->push(R"({"type":"install","siteKey":"key-2"})");
  ASSERT_TRUE(r.j.waitFor("installer.Install"));
  r.conn(1)->push(R"({"type":"chat","chatId":2,"text":"y"})");
  ASSERT_TRUE(r.j.waitFor("chat.Add", 2));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.with("installer.Install"),
            std::vector<std::string>{"installer.Install: https://help.test/install.ps1 key-1"});
  EXPECT_EQ(r.j.count(sent(1, R"({"type":"install"})")), 1u);
  EXPECT_EQ(r.j.count(message(text::INSTALLING)), 1u);
  // The task ended with the session, before Run returned.
  EXPECT_TRUE(r.inOrder({"conn1.Close: program closing", "installer.done"}));
}

TEST(DriverConnected, InstallResultsAndRefusal) {
  rig r;
  auto installer = std::make_shared<fakeInstaller>(r.j);
  installer->finishNow = true;
  r.p.Installer = installer;
  r.start();
  r.press(&Actions::Install);
  ASSERT_TRUE(r.j.waitFor(sent(1, R"({"type":"install"})")));
  r.conn(1)->push(R"({"type":"install","siteKey":"key-1"})");
  ASSERT_TRUE(r.j.waitFor(message(text::INSTALLED)));
  r.conn(1)->push(R"({"type":"refused","about":"install","code":"no"})");
  r.conn(1)->push(R"({"type":"refused","about":"backup","code":"no"})");
  ASSERT_TRUE(r.j.waitFor(message(text::NOINSTALL)));
  r.press(&Actions::Install);  // still requested before: nothing
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.count(sent(1, R"({"type":"install"})")), 1u);
  EXPECT_NE(r.logText().find("the gateway refused"), std::string::npos);
}

// What escapes the consent question or the agent install is logged as Error, and
// the task still ends its work in order: the question counts as refused, the
// person hears that the install failed, and the session goes on to its end.
TEST(DriverTasks, AnExceptionIsLoggedAndTheTaskEndsInOrder) {
  {
    rig r;
    r.ui->consent = [](const base::Context&) -> bool { throw std::runtime_error("the window went away"); };
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::REFUSE)});
    EXPECT_EQ(r.j.count(sent(1, R"({"granted":false,"type":"consent"})")), 1u);
    EXPECT_NE(
        r.logText().find(
            R"(level=ERROR msg="thread ended by an exception" thread="consent question" error="the window went away")"),
        std::string::npos)
        << r.logText();
  }
  {
    rig r;
    auto installer = std::make_shared<fakeInstaller>(r.j);
    installer->throws = "the installer crashed";
    r.p.Installer = installer;
    r.start();
    r.press(&Actions::Install);
    ASSERT_TRUE(r.j.waitFor(sent(1, R"({"type":"install"})")));
    r.conn(1)->push(R"({"type":"install","siteKey":"key-1"})");
    ASSERT_TRUE(r.j.waitFor(message(text::INSTALL_FAILED))) << r.dump();
    r.press(&Actions::End);
    EXPECT_EQ(r.wait(), 0);
    EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::ENDED)});
    EXPECT_NE(
        r.logText().find(
            R"(level=ERROR msg="thread ended by an exception" thread="agent install" error="the installer crashed")"),
        std::string::npos)
        << r.logText();
  }
}

TEST(DriverReconnect, DefaultDelays) {
  std::pair<int, base::Duration> cases[] = {{-3, 1s}, {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 10s}, {9, 10s}};
  for (auto [attempt, want] : cases) EXPECT_EQ(reconnectDelay(attempt), want) << attempt;
}

TEST(DriverReconnect, ScheduleUntilTheWindowRunsOut) {
  rig r;
  r.script.afterActive = {R"({"type":"resume_token","token":"rt-1","reconnectSeconds":10})",
                          R"({"type":"chat","chatId":1,"text":"x"})"};
  r.dialFails = [](int n) { return n == 1 ? base::Error() : base::NewError("no route"); };
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  base::MonoTime lost = r.clock->Monotonic();
  r.conn(1)->fail(base::NewError("connection reset"));
  ASSERT_TRUE(r.j.waitFor(message(text::DROPPED)));
  for (int i = 0; i < 12 && r.result.wait_for(0s) != std::future_status::ready; ++i) {
    if (!r.clock->BlockUntilPending(1, 2s)) break;
    r.clock->Advance(1s);
  }
  EXPECT_EQ(r.wait(), 1);
  std::vector<base::Duration> at;
  for (std::size_t i = 1; i < r.dialTimes.size(); ++i) at.push_back(r.dialTimes[i] - lost);
  EXPECT_EQ(at, (std::vector<base::Duration>{1s, 3s, 7s}));
  EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::LOST)});
  EXPECT_TRUE(r.inOrder({"media.Close", "conn1.Close: connection lost", "ui.Reconnecting: on", message(text::DROPPED),
                         "dial2: wss://gw.test/gateway rt-1", finish(text::LOST)}))
      << r.dump();
  EXPECT_NE(r.logText().find("could not reconnect in time; the session has ended"), std::string::npos);
  EXPECT_NE(r.logText().find("reconnect attempt failed"), std::string::npos);
}

TEST(DriverReconnect, ResumedOnANewLink) {
  rig r;
  r.p.ReconnectFor = 30s;
  r.script.afterActive = {R"({"type":"resume_token","token":"rt-1","reconnectSeconds":600})",
                          R"({"type":"chat","chatId":1,"text":"x"})"};
  r.scripts[2] = gatewayScript{std::string(kSession), "Other Provider"};  // not ready: closed, next attempt
  r.scripts[3] = gatewayScript{std::string(kSession)};
  r.scripts[3].afterReady = {R"({"type":"chat","chatId":5,"text":"back"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  r.conn(1)->fail(base::NewError("connection reset"));
  ASSERT_TRUE(r.j.waitFor(message(text::DROPPED)));
  // While away: Install and Elevate do nothing, Chat still shows the window, a line is dropped.
  r.ui->actions().Install();
  r.ui->actions().Chat();
  ASSERT_TRUE(r.j.waitFor("chat.Show"));
  r.chat.last()->options.OnSend("anyone?");
  // The first attempt at 1 s meets a gateway that is not ready; the second at 3 s succeeds.
  ASSERT_TRUE(r.clock->BlockUntilPending(1));
  r.clock->Advance(1s);
  ASSERT_TRUE(r.j.waitFor("conn2.Close: not ready"));
  ASSERT_TRUE(r.clock->BlockUntilPending(1));
  r.clock->Advance(2s);
  ASSERT_TRUE(r.j.waitFor(message(text::BACK)));
  ASSERT_TRUE(r.j.waitFor("chat.Add: Ada|back"));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_TRUE(r.inOrder({"conn2.Send: {\"computerName\"", "conn2.Close: not ready", "conn3.Send: {\"computerName\"",
                         "conn3.Send: {\"providerConnection\"", "ui.Reconnecting: off", message(text::BACK),
                         "media.Start", sent(3, R"({"payload":"{\"v\":1,\"kind\":\"bye\"}","type":"signal"})"),
                         sent(3, R"({"chatId":5,"type":"chat_seen"})"),
                         sent(3, R"({"type":"end","why":"end_pressed"})"), "conn3.Close: program closing"}))
      << r.dump();
  EXPECT_EQ(r.j.count("media.Start"), 2u);
  EXPECT_EQ(r.j.count("ui.AskConsent"), 1u);
  EXPECT_EQ(r.j.count(sent(3, R"({"granted")")), 0u);
  EXPECT_EQ(r.j.count("chat.Add: You|anyone? (mine)"), 1u);
  EXPECT_EQ(r.j.count("conn1.Send: {\"text\":\"anyone?\""), 0u);
  EXPECT_EQ(r.j.count("conn3.Send: {\"text\":\"anyone?\""), 0u);
  EXPECT_EQ(r.j.count(sent(1, R"({"type":"install"})")), 0u);
  EXPECT_NE(r.logText().find("reconnected but the gateway did not get ready"), std::string::npos);
  EXPECT_NE(r.logText().find("session picked up again after the connection dropped"), std::string::npos);
}

TEST(DriverReconnect, TheLeaseReachesEveryNewMedia) {
  rig r;
  r.p.ReconnectFor = 30s;
  r.script.afterActive = {R"({"type":"resume_token","token":"rt-1","reconnectSeconds":600})",
                          R"({"type":"control","inputHolder":"operator:t1","inputUntil":"2024-05-01T10:05:00Z"})",
                          R"({"type":"chat","chatId":1,"text":"x"})"};
  r.scripts[2] = gatewayScript{std::string(kSession)};
  // Cleared on the new link.
  r.scripts[2].afterReady = {R"({"type":"chat","chatId":5,"text":"back"})", R"({"type":"control"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  r.conn(1)->fail(base::NewError("connection reset"));
  ASSERT_TRUE(r.clock->BlockUntilPending(1));
  r.clock->Advance(1s);
  ASSERT_TRUE(r.j.waitFor("media.Control: |"));
  r.press(&Actions::End);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_TRUE(r.inOrder({"media.Start", "media.Control: operator:t1|2024-05-01T10:05:00Z", "media.Close", "media.Start",
                         "media.Control: operator:t1|2024-05-01T10:05:00Z", "media.Control: |"}))
      << r.dump();
  EXPECT_EQ(r.j.count("media.Control"), 3u);
}

TEST(DriverReconnect, EndedTokenRefusedEndWhileAwayAndInterrupt) {
  struct {
    std::string name;
    std::function<void(rig&)> setUp;
    std::function<void(rig&)> whileAway;
    int code;
    std::vector<std::string> finish;
    std::string log;
  } cases[] = {
      {"token refused",
       [](rig& r) { r.dialFails = [](int n) { return n == 1 ? base::Error() : errTokenRefused; }; },
       [](rig& r) {
         ASSERT_TRUE(r.clock->BlockUntilPending(1));
         r.clock->Advance(1s);
       },
       0,
       {finish(text::ENDED)},
       "the gateway would not take the session back; it has ended"},
      {"ended during the new handshake",
       [](rig& r) {
         r.scripts[2] = gatewayScript{std::string(kSession)};
         r.scripts[2].endedOn = "hello";
       },
       [](rig& r) {
         ASSERT_TRUE(r.clock->BlockUntilPending(1));
         r.clock->Advance(1s);
       },
       0,
       {finish(text::ENDED)},
       "the session ended while the connection was down"},
      {"End while the gateway is unreachable",
       [](rig& r) { r.dialFails = [](int n) { return n == 1 ? base::Error() : base::NewError("no route"); }; },
       [](rig& r) { r.ui->actions().End(); },
       0,
       {finish(text::ENDED)},
       "could not tell the gateway about End while away"},
      {"End told on a fresh link",
       [](rig& r) {
         r.scripts[2] = gatewayScript{std::string(kSession)};
         r.scripts[2].endedOn = "end";
       },
       [](rig& r) { r.ui->actions().End(); },
       0,
       {finish(text::ENDED)},
       "End pressed while reconnecting"},
      {"interrupt", [](rig&) {}, [](rig& r) { r.interrupt(); }, 0, {}, ""},
  };
  for (const auto& c : cases) {
    rig r;
    r.script.afterActive = {kResume, R"({"type":"chat","chatId":1,"text":"x"})"};
    c.setUp(r);
    r.start();
    ASSERT_TRUE(r.j.waitFor("chat.Add")) << c.name;
    r.conn(1)->fail(base::NewError("connection reset"));
    ASSERT_TRUE(r.j.waitFor(message(text::DROPPED))) << c.name;
    c.whileAway(r);
    EXPECT_EQ(r.wait(), c.code) << c.name;
    EXPECT_EQ(r.j.with("ui.Finish"), c.finish) << c.name << "\n" << r.dump();
    if (!c.log.empty()) {
      EXPECT_NE(r.logText().find(c.log), std::string::npos) << c.name;
    }
    EXPECT_EQ(r.j.count("media.Start"), 1u) << c.name;
  }
}

TEST(DriverReconnect, EndWhileAwaySendsOnlyEnd) {
  rig r;
  r.script.afterActive = {kResume, R"({"type":"chat","chatId":1,"text":"x"})"};
  r.scripts[2] = gatewayScript{std::string(kSession)};
  r.scripts[2].endedOn = "end";
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  r.conn(1)->fail(base::NewError("connection reset"));
  ASSERT_TRUE(r.j.waitFor(message(text::DROPPED)));
  r.ui->actions().End();
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.j.with("conn2.Send"), std::vector<std::string>{sent(2, R"({"type":"end","why":"end_pressed"})")});
  EXPECT_EQ(r.j.with("conn2.Close"), std::vector<std::string>{"conn2.Close: session ended"});
  EXPECT_EQ(r.j.with("dial2"), std::vector<std::string>{"dial2: wss://gw.test/gateway rt-1"});
}

TEST(DriverReconnect, LostWithoutAResumeToken) {
  rig r;
  r.script.afterActive = {R"({"type":"resume_token","token":""})", R"({"type":"chat","chatId":1,"text":"x"})"};
  r.start();
  ASSERT_TRUE(r.j.waitFor("chat.Add"));
  r.conn(1)->fail(base::NewError("connection reset"));
  EXPECT_EQ(r.wait(), 1);
  EXPECT_EQ(r.j.count("dial2"), 0u);
  EXPECT_EQ(r.j.with("ui.Finish"), std::vector<std::string>{finish(text::LOST)});
  EXPECT_TRUE(r.inOrder({"media.Close", finish(text::LOST), "conn1.Close: program closing"}));
}

TEST(DriverPermissions, HookRefuses) {
  rig r;
  r.p.Permissions = [](const base::Context&) { return false; };
  EXPECT_EQ(r.run(), 1);
  EXPECT_EQ(r.j.all(), std::vector<std::string>{});
  EXPECT_NE(r.logText().find("stopped at the permissions step"), std::string::npos);
}

TEST(ChatTime, RFC3339) {
  using std::chrono::sys_days;
  using std::chrono::year;
  base::SysTime day = base::SysTime(sys_days(year(2024) / 5 / 1));
  struct {
    std::string_view in;
    std::optional<base::SysTime> want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", day + 10h},
      {"2024-05-01t10:00:00.25z", day + 10h + 250ms},
      {"2024-05-01T12:30:00+02:30", day + 10h},
      {"2024-05-01T10:00:00-01:00", day + 11h},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"2024-05-01T10:00:00Zjunk", std::nullopt},
      // A line's time past what the clock holds is no time, not a wrapped one.
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ParseRFC3339(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace fernlight::app
