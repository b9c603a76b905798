// The web surface against a fake chat host child: the lines it writes, the
// lines it reads, the watchdog on the fake clock and the hand-over to the
// native surface.
#include "internal/chatwin/web_surface.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/chatwin/fake_host_child.h"

namespace fernlight::chatwin {
namespace {

using namespace std::chrono_literals;

// A thread-safe journal: the surface's reader and send tasks write into it.
struct journal {
  void add(std::string s) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return entries;
  }
  bool has(const std::string& s) {
    auto a = all();
    return std::find(a.begin(), a.end(), s) != a.end();
  }
  std::mutex mu;
  std::vector<std::string> entries;
};

struct nativeSurface final : surface {
  explicit nativeSurface(journal& j) : j(j) {}
  void attention() override { j.add("native.attention"); }
  void close() override { j.add("native.close"); }
  void render(const View& v, const std::vector<Line>&) override {
    std::string ids;
    for (const ViewLine& x : v.Lines) ids += (ids.empty() ? "" : ",") + std::to_string(x.ID);
    j.add("native.render " + ids);
  }
  void show() override { j.add("native.show"); }
  void typing(bool on) override { j.add(on ? "native.typing on" : "native.typing off"); }
  journal& j;
};

// Lets each OnSend wait until the test releases its text.
struct gate {
  void release(const std::string& text, bool ok) {
    std::lock_guard lock(mu);
    released.emplace_back(text, ok);
    cv.notify_all();
  }
  bool wait(const std::string& text) {
    std::unique_lock lock(mu);
    for (;;) {
      for (auto& [t, ok] : released)
        if (t == text) return ok;
      cv.wait(lock);
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> released;
};

struct fixture {
  explicit fixture(std::vector<std::string> host = {"kt-fernlight.exe", "-chat-window", "dir"}) {
    Options o;
    o.Title = "Chat with Ada, Acme";
    o.Intro = "Type a message to Ada here.";
    o.Technician = "Ada";
    o.OnSend = [this](std::string_view t) {
      j.add("OnSend " + std::string(t));
      if (gated) return sends.wait(std::string(t));
      return sendOK;
    };
    o.OnTyping = [this](bool on) { j.add(on ? "OnTyping on" : "OnTyping off"); };
    o.Host = std::move(host);
    openers with;
    with.clock = clock;
    with.native = [this](const std::shared_ptr<window>&) -> base::Result<std::shared_ptr<surface>> {
      j.add("openNative");
      return std::shared_ptr<surface>(std::make_shared<nativeSurface>(j));
    };
    with.web = [this](const std::shared_ptr<window>& w, const std::vector<std::string>& h) {
      return startWebWith(w, h, launch.launcher(), clock);
    };
    auto opened = openWith(o, with);
    EXPECT_TRUE(opened);
    if (opened) win = std::static_pointer_cast<window>(*opened);
  }
  ~fixture() {
    if (win) win->Close();
    for (auto& c : launch.children) c->exit();
  }

  fakeChildState& child() { return *launch.children.at(0); }
  // The lines the parent wrote to the child, once there are at least n.
  std::vector<std::string> written(std::size_t n) {
    EXPECT_TRUE(child().in->waitUntil([&] { return child().in->lines().size() >= n; })) << "want " << n;
    return child().in->lines();
  }
  bool until(const std::string& entry) {
    return child().out->waitUntil([&] { return j.has(entry); });
  }
  void ready() {
    child().say(R"({"event":"ready"})");
    ASSERT_TRUE(child().in->waitUntil([&] {
      for (const auto& l : child().in->lines())
        if (l.starts_with(R"({"view":)")) return true;
      return false;
    }));
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  journal j;
  fakeLauncher launch;
  bool sendOK = true;
  bool gated = false;
  gate sends;
  std::shared_ptr<window> win;
};

Line them(std::string text) { return Line{"Ada", std::move(text)}; }

TEST(WebSurface, AnEmptyHostStartsNothingAndTheNativeSurfaceIsUsed) {
  for (auto host : {std::vector<std::string>{}, std::vector<std::string>{"", "-chat-window"}}) {
    fixture f(host);
    EXPECT_TRUE(f.launch.started.empty());
    EXPECT_EQ(f.j.all(), std::vector<std::string>{"openNative"});
  }
}

TEST(WebSurface, AChildThatCannotBeStartedLeavesTheNativeSurface) {
  fakeLauncher failing;
  failing.fail = true;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  auto w = window::make(Options{}, afterOn(clock), clock, nullptr);
  EXPECT_FALSE(startWebWith(w, {"kt-fernlight.exe"}, failing.launcher(), clock));
  EXPECT_EQ(failing.started.size(), 1u);
}

TEST(WebSurface, StartsTheHostCommandAndSendsNothingUntilReadyThenTheWholeConversation) {
  fixture f;
  ASSERT_EQ(f.launch.started.size(), 1u);
  EXPECT_EQ(f.launch.started[0], (std::vector<std::string>{"kt-fernlight.exe", "-chat-window", "dir"}));
  f.win->Add(them("hello"));
  f.win->Show();
  f.win->Typing(true);
  EXPECT_TRUE(f.child().in->lines().empty());
  f.ready();
  auto lines = f.written(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"view":{"title":"Chat with Ada, Acme","technician":"Ada")")) << lines[0];
  EXPECT_NE(lines[0].find(R"("lines":[{"id":1,"kind":"them","who":"Ada","text":"hello","time":""}])"),
            std::string::npos);
  EXPECT_EQ(lines[1], R"({"typing":true})");
  EXPECT_EQ(lines[2], R"({"show":true})");
  {
    std::lock_guard lock(f.child().mu);
    EXPECT_EQ(f.child().foreground, 1);  // the child may take the foreground
  }
}

TEST(WebSurface, EachOperationWritesOneLineWithOneMemberAndTypingOffIsWritten) {
  fixture f;
  f.ready();
  f.win->Typing(true);
  f.win->Typing(false);
  f.win->Add(them("x"));  // render, then attention for a technician line
  auto lines = f.written(5);
  EXPECT_EQ(lines[1], R"({"typing":true})");
  EXPECT_EQ(lines[2], R"({"typing":false})");
  EXPECT_TRUE(lines[3].starts_with(R"({"view":)"));
  EXPECT_EQ(lines[4], R"({"attention":true})");
}

TEST(WebSurface, SendAndTypingBeforeReadyAreIgnoredAndASecondReadyChangesNothing) {
  fixture f;
  f.child().say(R"({"send":{"id":1,"text":"early"}})");
  f.child().say(R"({"typing":true})");
  f.ready();
  f.child().say(R"({"event":"ready"})");
  f.child().say(R"({"typing":false})");
  ASSERT_TRUE(f.until("OnTyping off"));
  EXPECT_EQ(f.j.all(), std::vector<std::string>{"OnTyping off"});
  EXPECT_EQ(f.child().in->lines().size(), 1u);  // one view only
}

TEST(WebSurface, LinesThatDoNotDecodeAreSkippedAndReadingGoesOn) {
  fixture f;
  f.ready();
  for (const char* bad : {"not json", "[1,2]", R"({"send":{"id":"2","text":"x"}})", R"({"typing":"yes"})",
                          R"({"nothing":"known"})", "", "\r"}) {
    f.child().say(bad);
  }
  f.child().say(R"({"typing":true})");
  ASSERT_TRUE(f.until("OnTyping on"));
  EXPECT_EQ(f.j.all(), std::vector<std::string>{"OnTyping on"});
}

TEST(WebSurface, SentMessagesAreAcknowledgedByIdInTheOrderTheirSendsEnd) {
  fixture f;
  f.gated = true;
  f.ready();
  f.child().say(R"({"send":{"id":1,"text":"first"}})");
  f.child().say(R"({"send":{"id":2,"text":"  second  "}})");
  ASSERT_TRUE(f.until("OnSend first"));
  ASSERT_TRUE(f.until("OnSend second"));  // both under way at once
  f.sends.release("second", false);
  auto lines = f.written(2);
  EXPECT_EQ(lines[1], R"({"sent":{"id":2,"ok":false}})");
  f.sends.release("first", true);
  lines = f.written(3);
  EXPECT_EQ(lines[2], R"({"sent":{"id":1,"ok":true}})");
}

TEST(WebSurface, AMessageThatCleansToNothingIsAcknowledgedAsNotSent) {
  fixture f;
  f.ready();
  f.child().say(R"({"send":{"id":4,"text":" \r\n "}})");
  auto lines = f.written(2);
  EXPECT_EQ(lines[1], R"({"sent":{"id":4,"ok":false}})");
  EXPECT_FALSE(f.j.has("OnSend "));
}

TEST(WebSurface, AChildNeverReadyIsKilledAfterTwentySecondsAndTheNativeSurfaceTakesOver) {
  fixture f;
  f.win->Add(them("one"));
  f.win->Add(them("two"));
  ASSERT_TRUE(f.clock->BlockUntilPending(1));
  f.clock->Advance(ReadyTimeout - 1ms);
  EXPECT_FALSE(f.child().wasKilled());
  f.clock->Advance(1ms);
  ASSERT_TRUE(f.until("native.attention"));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_EQ(f.j.all(), (std::vector<std::string>{"openNative", "native.render 1,2", "native.attention"}));
}

TEST(WebSurface, AReadyChildStaysWhenTheTimeComes) {
  fixture f;
  ASSERT_TRUE(f.clock->BlockUntilPending(1));
  f.ready();
  // The watchdog has ended: its timer was stopped.
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.clock->Pending() == 0; }));
  f.clock->Advance(ReadyTimeout * 2);
  EXPECT_FALSE(f.child().wasKilled());
}

TEST(WebSurface, AChildThatDiesAfterWorkingHandsTheWholeConversationToTheNativeSurface) {
  fixture f;
  f.ready();
  f.win->Add(Line{"You", "mine", true});
  f.win->Typing(true);
  f.child().exit();
  ASSERT_TRUE(f.until("native.attention"));
  EXPECT_EQ(f.j.all(),
            (std::vector<std::string>{"openNative", "native.render 1", "native.typing on", "native.attention"}));
}

TEST(WebSurface, ALineOverTheLimitEndsTheReadingAndTheNativeSurfaceTakesOver) {
  fixture f;
  f.ready();
  f.child().say(R"({"typing":true,"pad":")" + std::string(kParentLineLimit, 'x') + R"("})");
  f.child().say(R"({"typing":false})");  // never read
  // The parent waits for the child to end before it falls back.
  EXPECT_FALSE(f.child().out->waitUntil([&] { return f.j.has("openNative"); }, 50ms));
  f.child().exit();
  ASSERT_TRUE(f.until("openNative"));
  EXPECT_FALSE(f.j.has("OnTyping on"));
  EXPECT_FALSE(f.j.has("OnTyping off"));
}

TEST(WebSurface, AfterCloseNothingIsWrittenAndTheChildsEndIsNoFailure) {
  fixture f;
  f.ready();
  f.win->Close();
  auto lines = f.written(2);
  EXPECT_EQ(lines[1], R"({"close":true})");
  EXPECT_TRUE(f.child().in->closed());
  f.win->Add(them("late"));
  f.win->Show();
  f.child().exit();
  // Once the surface has let go of the child its reader has decided.
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.child().wasReleased(); }));
  EXPECT_EQ(f.child().in->lines().size(), 2u);
  EXPECT_FALSE(f.j.has("openNative"));
}

TEST(WebSurface, CloseWhileWaitingWritesCloseAndTheWatchdogsKillOpensNoNativeSurface) {
  fixture f;
  ASSERT_TRUE(f.clock->BlockUntilPending(1));
  f.win->Close();
  auto lines = f.written(1);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"close":true})"});
  EXPECT_TRUE(f.child().in->closed());
  f.clock->Advance(ReadyTimeout);
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.child().wasReleased(); }));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_FALSE(f.j.has("openNative"));
}

}  // namespace
}  // namespace fernlight::chatwin
