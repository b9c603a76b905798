// The web surface against a fake chat host child: the lines it writes, the
// lines it reads, the watchdog on the fake clock and the hand-over to the
// native surface.
#include "internal/chatwin/web_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/base/thread.h"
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

struct surfaceFixture {
  explicit surfaceFixture(std::vector<std::string> host = {"kt-fernlight.exe", "-chat-window", "dir"}) {
    Options o;
    o.Title = "Chat with Ada, Acme";
    o.Intro = "Type a message to Ada here.";
    o.Technician = "Ada";
    o.OnSend = [this](std::string_view t) {
      const int now = ++inSend;
      mostInSend = std::max(mostInSend.load(), now);
      mostThreads = std::max(mostThreads.load(), base::RunningThreads());
      j.add("OnSend " + std::string(t));
      bool ok = sendOK;
      if (gated || t == held) ok = sends.wait(std::string(t));
      --inSend;
      return ok;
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
  ~surfaceFixture() {
    if (win) win->Close();
    for (auto& c : launch.children) {
      c->exit();
      // Its surface's threads are done with this surfaceFixture.
      EXPECT_TRUE(c->out->waitUntil([&] { return c->wasReleased(); }));
    }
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
  std::string held;  // this one message waits for the test, the rest go
  std::atomic<int> inSend{0}, mostInSend{0}, mostThreads{0};
  gate sends;
  std::shared_ptr<window> win;
};

Line theirs(std::string text) { return Line{"Ada", std::move(text)}; }

TEST(WebSurface, AnEmptyHostStartsNothingAndTheNativeSurfaceIsUsed) {
  for (auto host : {std::vector<std::string>{}, std::vector<std::string>{"", "-chat-window"}}) {
    surfaceFixture f(host);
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
  surfaceFixture f;
  ASSERT_EQ(f.launch.started.size(), 1u);
  EXPECT_EQ(f.launch.started[0], (std::vector<std::string>{"kt-fernlight.exe", "-chat-window", "dir"}));
  f.win->Add(theirs("hello"));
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
  surfaceFixture f;
  f.ready();
  f.win->Typing(true);
  f.win->Typing(false);
  f.win->Add(theirs("x"));  // render, then attention for a technician line
  auto lines = f.written(5);
  EXPECT_EQ(lines[1], R"({"typing":true})");
  EXPECT_EQ(lines[2], R"({"typing":false})");
  EXPECT_TRUE(lines[3].starts_with(R"({"view":)"));
  EXPECT_EQ(lines[4], R"({"attention":true})");
}

TEST(WebSurface, SendAndTypingBeforeReadyAreIgnoredAndASecondReadyChangesNothing) {
  surfaceFixture f;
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
  surfaceFixture f;
  f.ready();
  for (const char* bad : {"not json", "[1,2]", R"({"send":{"id":"2","text":"x"}})", R"({"typing":"yes"})",
                          R"({"nothing":"known"})", "", "\r"}) {
    f.child().say(bad);
  }
  f.child().say(R"({"typing":true})");
  ASSERT_TRUE(f.until("OnTyping on"));
  EXPECT_EQ(f.j.all(), std::vector<std::string>{"OnTyping on"});
}

TEST(WebSurface, SentMessagesAreServedOneAtATimeInTheirOrder) {
  surfaceFixture f;
  f.gated = true;
  f.ready();
  f.child().say(R"({"send":{"id":1,"text":"first"}})");
  f.child().say(R"({"send":{"id":2,"text":"  second  "}})");
  ASSERT_TRUE(f.until("OnSend first"));
  f.sends.release("second", false);  // the second waits for the first all the same
  f.sends.release("first", true);
  auto lines = f.written(3);
  EXPECT_EQ(lines[1], R"({"sent":{"id":1,"ok":true}})");
  EXPECT_EQ(lines[2], R"({"sent":{"id":2,"ok":false}})");
  EXPECT_EQ(f.mostInSend.load(), 1);
}

TEST(WebSurface, AFloodOfMessagesIsServedInOrderWithoutAThreadEach) {
  surfaceFixture f;
  f.ready();
  f.held = "m1";
  const int before = base::RunningThreads();
  constexpr int kMessages = 2000;
  for (int i = 1; i <= kMessages; ++i) {
    f.child().say(R"({"send":{"id":)" + std::to_string(i) + R"(,"text":"m)" + std::to_string(i) + R"("}})");
  }
  ASSERT_TRUE(f.until("OnSend m1"));
  f.sends.release("m1", true);
  auto lines = f.written(1 + kMessages);
  ASSERT_EQ(lines.size(), std::size_t(1 + kMessages));
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_EQ(lines[std::size_t(i)], R"({"sent":{"id":)" + std::to_string(i) + R"(,"ok":true}})") << i;
  }
  EXPECT_EQ(f.mostInSend.load(), 1);
  EXPECT_LE(f.mostThreads.load(), before);  // the surface's own threads, no more
}

// The ids of the conversation from first to last, as the native surface's render journals them.
std::string ids(int first, int last) {
  std::string out;
  for (int id = first; id <= last; ++id) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Runs calls as the session driver would, on a thread of its own, so that a call
// that blocks shows as calls that never end instead of a test that hangs.
struct driverCalls {
  explicit driverCalls(std::function<void()> calls)
      : thread("driver calls", [this, calls = std::move(calls)] {
          calls();
          done.Set();
        }) {}
  // Whether the calls have returned, waiting on pipe's changes (real time only as a safety net).
  bool returned(fakePipe& pipe) {
    return pipe.waitUntil([&] { return done.IsSet(); });
  }
  base::Latch done;
  base::Thread thread;
};

TEST(WebSurface, AChildThatStopsReadingHoldsUpNoCallerAndTheNativeSurfaceGetsTheWholeConversation) {
  surfaceFixture f;
  f.ready();
  f.child().in->setCapacity(0);  // the view it was sent stays unread: nothing more goes in
  driverCalls calls([&] {
    for (int i = 1; i <= 600; ++i) f.win->Add(theirs("line " + std::to_string(i)));
    f.win->Typing(true);
    f.win->Show();
  });
  ASSERT_TRUE(calls.returned(*f.child().in));
  EXPECT_FALSE(f.j.has("openNative"));
  f.clock->Advance(kWriteStall - 1ms);
  EXPECT_FALSE(f.child().wasKilled());
  f.clock->Advance(1ms);  // nothing taken for the whole time: it counts as failed
  ASSERT_TRUE(f.until("native.attention"));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_EQ(f.j.all(), (std::vector<std::string>{"openNative", "native.render " + ids(101, 600), "native.typing on",
                                                 "native.attention"}));
  f.win->Add(theirs("after"));
  EXPECT_TRUE(f.j.has("native.render " + ids(102, 601)));
}

TEST(WebSurface, CloseReturnsWhileTheChildReadsNothingAndTheChildIsEndedLater) {
  surfaceFixture f;
  f.ready();
  f.child().in->setCapacity(0);
  driverCalls calls([&] {
    f.win->Add(theirs("unread"));
    f.win->Close();
  });
  ASSERT_TRUE(calls.returned(*f.child().in));
  EXPECT_FALSE(f.child().in->closed());  // the close line still waits its turn
  f.clock->Advance(kWriteStall);
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.child().wasReleased(); }));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_FALSE(f.j.has("openNative"));
}

TEST(WebSurface, AChildThatReadsSlowlyButSteadilyIsNotTakenForAStuckOne) {
  surfaceFixture f;
  f.child().in->setCapacity(0);
  f.win->Add(theirs(std::string(kMaxText, '<')));
  for (int i = 0; i < 40; ++i) f.win->Add(Line{"You", std::string(kMaxText, '>'), true});  // a view of many writes
  f.child().say(R"({"event":"ready"})");  // the view, then attention for the technician's line
  // The writer waits for room; each time, almost the whole stall time passes
  // before the child takes what it was given.
  fakePipe& in = *f.child().in;
  auto finished = [&] {
    auto lines = in.lines();
    return !lines.empty() && lines.back() == R"({"attention":true})";
  };
  std::string got;
  for (;;) {
    // Bytes it has not taken and the writer waiting with the next: the writer saw
    // its last write go.
    ASSERT_TRUE(in.waitUntil([&] { return in.unread() > 0 && (in.waitingWriters() == 1 || finished()); }));
    if (finished()) break;
    f.clock->Advance(kWriteStall - 1ms);
    ASSERT_FALSE(f.child().wasKilled()) << got.size();
    got += in.drain();
  }
  got += in.drain();
  EXPECT_GT(got.size(), 5 * kWriteChunk);
  EXPECT_FALSE(f.j.has("openNative"));
}

TEST(WebSurface, TheViewFitsTheChildsLineLimitWithTheNewestLines) {
  surfaceFixture f;
  for (int i = 1; i <= int(kMaxLines); ++i) f.win->Add(Line{std::string(kMaxText, '<'), std::string(kMaxText, '&')});
  f.ready();
  const std::string view = f.written(1)[0];
  EXPECT_LT(view.size(), kChildLineLimit);
  auto in = DecodeHostIn(view);
  ASSERT_TRUE(in && in->View);
  ASSERT_FALSE(in->View->Lines.empty());
  EXPECT_EQ(in->View->Lines.back().ID, std::int64_t(kMaxLines));
  EXPECT_EQ(in->View->Lines.back().Text, std::string(kMaxText, '&'));
  EXPECT_EQ(in->View->Lines.front().ID, std::int64_t(kMaxLines - in->View->Lines.size() + 1));
}

TEST(WebSurface, AMessageThatCleansToNothingIsAcknowledgedAsNotSent) {
  surfaceFixture f;
  f.ready();
  f.child().say(R"({"send":{"id":4,"text":" \r\n "}})");
  auto lines = f.written(2);
  EXPECT_EQ(lines[1], R"({"sent":{"id":4,"ok":false}})");
  EXPECT_FALSE(f.j.has("OnSend "));
}

TEST(WebSurface, AChildNeverReadyIsKilledAfterTwentySecondsAndTheNativeSurfaceTakesOver) {
  surfaceFixture f;
  f.win->Add(theirs("one"));
  f.win->Add(theirs("two"));
  ASSERT_TRUE(f.clock->BlockUntilPending(1));
  f.clock->Advance(ReadyTimeout - 1ms);
  EXPECT_FALSE(f.child().wasKilled());
  f.clock->Advance(1ms);
  ASSERT_TRUE(f.until("native.attention"));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_EQ(f.j.all(), (std::vector<std::string>{"openNative", "native.render 1,2", "native.attention"}));
}

TEST(WebSurface, AReadyChildStaysWhenTheTimeComes) {
  surfaceFixture f;
  ASSERT_TRUE(f.clock->BlockUntilPending(1));
  f.ready();
  // The watchdog has ended: its timer was stopped.
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.clock->Pending() == 0; }));
  f.clock->Advance(ReadyTimeout * 2);
  EXPECT_FALSE(f.child().wasKilled());
}

TEST(WebSurface, AChildThatDiesAfterWorkingHandsTheWholeConversationToTheNativeSurface) {
  surfaceFixture f;
  f.ready();
  f.win->Add(Line{"You", "mine", true});
  f.win->Typing(true);
  f.child().exit();
  ASSERT_TRUE(f.until("native.attention"));
  EXPECT_EQ(f.j.all(),
            (std::vector<std::string>{"openNative", "native.render 1", "native.typing on", "native.attention"}));
}

TEST(WebSurface, ALineOverTheLimitEndsTheChildAndTheNativeSurfaceTakesOverAtOnce) {
  surfaceFixture f;
  f.ready();
  f.win->Add(theirs("before"));
  f.child().say(R"({"typing":true,"pad":")" + std::string(kParentLineLimit, 'x') + R"("})");
  f.child().say(R"({"typing":false})");  // never read
  // The child does not end by itself: it is ended, and the person's next lines
  // go to the native window.
  ASSERT_TRUE(f.until("native.attention"));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_TRUE(f.j.has("native.render 1"));
  EXPECT_FALSE(f.j.has("OnTyping on"));
  EXPECT_FALSE(f.j.has("OnTyping off"));
}

TEST(WebSurface, ASurfaceThatEndsOnItsOwnThreadIsJoinedByItsOwner) {
  // What earlier cases left is joined first: their surfaces' last threads, and
  // the threads left to the process's reaper, which the next thread started joins.
  joinWebSurfaces();
  base::Thread("first", [] {}).Join();
  // Threads ended but never joined count too: a thread's body has returned
  // before the surface it ends goes.
  const int before = base::UnjoinedThreads();
  {
    surfaceFixture f;
    f.ready();
    // The window lets go of the surface on its reader, whose end is its last.
    f.child().exit();
    ASSERT_TRUE(f.until("openNative"));
  }
  joinWebSurfaces();
  EXPECT_EQ(base::UnjoinedThreads(), before);
}

TEST(WebSurface, AfterCloseNothingIsWrittenAndTheChildsEndIsNoFailure) {
  surfaceFixture f;
  f.ready();
  f.win->Close();
  auto lines = f.written(2);
  EXPECT_EQ(lines[1], R"({"close":true})");
  EXPECT_TRUE(f.child().in->waitUntil([&] { return f.child().in->closed(); }));
  f.win->Add(theirs("late"));
  f.win->Show();
  f.child().exit();
  // Once the surface has let go of the child its reader has decided.
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.child().wasReleased(); }));
  EXPECT_EQ(f.child().in->lines().size(), 2u);
  EXPECT_FALSE(f.j.has("openNative"));
}

TEST(WebSurface, CloseWhileWaitingWritesCloseAndTheWatchdogsKillOpensNoNativeSurface) {
  surfaceFixture f;
  ASSERT_TRUE(f.clock->BlockUntilPending(1));
  f.win->Close();
  auto lines = f.written(1);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"close":true})"});
  EXPECT_TRUE(f.child().in->waitUntil([&] { return f.child().in->closed(); }));
  f.clock->Advance(ReadyTimeout);
  ASSERT_TRUE(f.child().out->waitUntil([&] { return f.child().wasReleased(); }));
  EXPECT_TRUE(f.child().wasKilled());
  EXPECT_FALSE(f.j.has("openNative"));
}

}  // namespace
}  // namespace fernlight::chatwin
