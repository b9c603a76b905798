// The chat window model with fake surfaces on the fake clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/brand/fake_provider.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {
namespace {

using namespace std::chrono_literals;

// Writes what the model asks of it into the shared journal as "<name>.<op>".
struct fakeSurface final : surface {
  fakeSurface(std::string n, std::vector<std::string>& j) : name(std::move(n)), journal(j) {}
  void attention() override { journal.push_back(name + ".attention"); }
  void close() override { journal.push_back(name + ".close"); }
  void render(const View& v, const std::vector<Line>& l) override {
    // What another task does between the model's snapshot and this render.
    if (whileRendering) std::exchange(whileRendering, nullptr)();
    std::string ids;
    for (const ViewLine& x : v.Lines) ids += (ids.empty() ? "" : ",") + std::to_string(x.ID);
    journal.push_back(name + ".render " + ids);
    view = v;
    lines = l;
  }
  void show() override { journal.push_back(name + ".show"); }
  void typing(bool on) override {
    if (whileTyping) std::exchange(whileTyping, nullptr)();
    journal.push_back(name + (on ? ".typing on" : ".typing off"));
  }
  std::string name;
  std::vector<std::string>& journal;
  std::function<void()> whileRendering;  // runs once, inside the next render
  std::function<void()> whileTyping;     // runs once, inside the next typing call
  View view;
  std::vector<Line> lines;
};

struct fixture {
  explicit fixture(bool web = false, bool nativeFails = false) {
    Options o;
    o.Title = "Chat with Ada, Acme";
    o.Intro = "Type a message to Ada here.";
    o.Technician = "Ada";
    o.OnSend = [this](std::string_view t) {
      j.push_back("OnSend " + std::string(t));
      return sendOK;
    };
    o.OnTyping = [this](bool on) { j.push_back(on ? "OnTyping on" : "OnTyping off"); };
    if (web) o.Host = {"kt-fernlight.exe", "-chat-window", "dir"};
    openers with;
    with.clock = clock;
    with.native = [this, nativeFails](const std::shared_ptr<window>&) -> base::Result<std::shared_ptr<surface>> {
      j.push_back("openNative");
      if (whileOpening) std::exchange(whileOpening, nullptr)();
      if (nativeFails) return base::Fail(base::NewError("no window"));
      native = std::make_shared<fakeSurface>("native", j);
      native->whileRendering = std::exchange(nativeRendering, nullptr);
      return std::shared_ptr<surface>(native);
    };
    with.web = [this](const std::shared_ptr<window>& w, const std::vector<std::string>& host) {
      if (host.empty() || host[0].empty()) return false;
      j.push_back("startWeb");
      webSurface = std::make_shared<fakeSurface>("web", j);
      w->startWaiting(webSurface);
      return true;
    };
    auto opened = openWith(o, with);
    if (opened) {
      win = std::static_pointer_cast<window>(*opened);
    } else {
      err = opened.error();
    }
  }
  std::vector<std::string> take() { return std::exchange(j, {}); }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::vector<std::string> j;
  bool sendOK = true;
  std::function<void()> whileOpening;     // runs once, inside the native opener
  std::function<void()> nativeRendering;  // runs once, inside the native window's first render
  std::shared_ptr<fakeSurface> native, webSurface;
  std::shared_ptr<window> win;
  base::Error err;
};

Line them(std::string text, std::string who = "Ada") { return Line{std::move(who), std::move(text)}; }
Line mine(std::string text) { return Line{"You", std::move(text), true}; }

TEST(ChatWindow, NativeOpensHiddenAndDrawsEachLine) {
  fixture f;
  ASSERT_TRUE(f.win);
  EXPECT_EQ(f.take(), std::vector<std::string>{"openNative"});  // nothing rendered or shown yet
  f.win->Add(them("hello"));
  f.win->Add(mine("hi"));
  f.win->Add(Line{"", "   "});  // nothing left after cleaning: ignored
  f.win->Show();
  EXPECT_EQ(f.take(),
            (std::vector<std::string>{"native.render 1", "native.attention", "native.render 1,2", "native.show"}));
  EXPECT_EQ(f.native->view.Lines[1].Kind, "you");
  EXPECT_EQ(f.native->view.Lines[1].Who, "You");
}

TEST(ChatWindow, NativeThatCannotOpenIsTheError) {
  fixture f(false, true);
  EXPECT_FALSE(f.win);
  EXPECT_EQ(f.err.Text(), "no window");
}

TEST(ChatWindow, KeepsTheLast500LinesWithTheirNumbers) {
  fixture f;
  for (int i = 1; i <= 501; ++i) f.win->Add(mine("line " + std::to_string(i)));
  auto [view, lines] = f.win->snapshotLocked();
  ASSERT_EQ(view.Lines.size(), 500u);
  EXPECT_EQ(view.Lines.front().ID, 2);
  EXPECT_EQ(view.Lines.back().ID, 501);
  EXPECT_EQ(lines.front().Text, "line 2");
  f.win->Add(mine("next"));
  EXPECT_EQ(f.native->view.Lines.back().ID, 502);
}

TEST(ChatWindow, CloseOnceAndNothingAfter) {
  fixture f;
  f.take();
  f.win->Close();
  f.win->Close();
  f.win->Add(them("late"));
  f.win->Show();
  f.win->Typing(true);
  EXPECT_FALSE(f.win->send("late"));
  EXPECT_EQ(f.take(), std::vector<std::string>{"native.close"});
  EXPECT_EQ(f.clock->Pending(), 0u);
}

TEST(ChatWindow, TechnicianTypingExpiresFiveSecondsAfterTheLastReport) {
  fixture f;
  f.take();
  f.win->Typing(true);
  f.clock->Advance(3s);
  f.win->Typing(true);  // restarts the 5 s without calling the surface again
  f.clock->Advance(4999ms);
  EXPECT_EQ(f.take(), std::vector<std::string>{"native.typing on"});
  f.clock->Advance(1ms);  // 8 s
  EXPECT_EQ(f.take(), std::vector<std::string>{"native.typing off"});
  EXPECT_EQ(f.clock->Pending(), 0u);
}

TEST(ChatWindow, TechnicianTypingOffAtOnceLeavesNoExpiry) {
  fixture f;
  f.take();
  f.win->Typing(true);
  f.win->Typing(false);
  f.clock->Advance(10s);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"native.typing on", "native.typing off"}));
}

// A typing report or its expiry on another task between the model's change and
// the surface's call: the surface ends with the newest state.
TEST(ChatWindow, TypingChangedWhileTheSurfaceIsToldEndsWithTheNewest) {
  struct step {
    std::string name;
    std::function<void(fixture&)> before;
    std::function<void(fixture&)> told;  // calls the surface with the older state
    std::function<void(fixture&)> late;  // changes it meanwhile
    std::string want;
  };
  const step steps[] = {
      {"switched off as it comes on", [](fixture&) {}, [](fixture& f) { f.win->Typing(true); },
       [](fixture& f) { f.win->Typing(false); }, "native.typing off"},
      {"a report as it expires", [](fixture& f) { f.win->Typing(true); },
       [](fixture& f) { f.clock->Advance(kTypingShownFor); }, [](fixture& f) { f.win->Typing(true); },
       "native.typing on"},
  };
  for (const step& st : steps) {
    fixture f;
    st.before(f);
    f.take();
    f.native->whileTyping = [&] { st.late(f); };
    st.told(f);
    const std::vector<std::string> got = f.take();
    ASSERT_FALSE(got.empty()) << st.name;
    EXPECT_EQ(got.back(), st.want) << st.name;
  }
}

TEST(ChatWindow, PersonsTypingIsPacedAndTakenBack) {
  fixture f;
  f.take();
  std::vector<std::string> at;
  for (int s = 0; s <= 4; ++s) {
    f.win->inputChanged(true);
    for (const std::string& e : f.take()) at.push_back(std::to_string(s) + " " + e);
    f.clock->Advance(1s);
  }
  f.clock->Advance(3s);  // 8 s: 4 s after the last keystroke
  for (const std::string& e : f.take()) at.push_back("8 " + e);
  EXPECT_EQ(at, (std::vector<std::string>{"0 OnTyping on", "2 OnTyping on", "4 OnTyping on", "8 OnTyping off"}));
}

TEST(ChatWindow, SendingTakesTypingBackAtOnce) {
  fixture f;
  f.take();
  f.win->inputChanged(true);
  EXPECT_TRUE(f.win->send("  hello\r\n"));
  EXPECT_EQ(f.take(), (std::vector<std::string>{"OnTyping on", "OnSend hello", "OnTyping off"}));
  f.clock->Advance(10s);
  EXPECT_EQ(f.take(), std::vector<std::string>{});
  // Blanks send nothing; a refused send leaves typing alone.
  EXPECT_FALSE(f.win->send(" \t "));
  f.win->inputChanged(true);
  f.sendOK = false;
  EXPECT_FALSE(f.win->send("again"));
  EXPECT_EQ(f.take(), (std::vector<std::string>{"OnTyping on", "OnSend again"}));
  f.win->inputChanged(false);  // an emptied box
  EXPECT_EQ(f.take(), std::vector<std::string>{"OnTyping off"});
}

TEST(ChatWindow, WebSurfaceReadyGetsWhatCameMeanwhileAndIsShown) {
  fixture f(true);
  EXPECT_EQ(f.take(), std::vector<std::string>{"startWeb"});
  f.win->Show();
  f.win->Add(them("hello"));
  f.win->Typing(true);
  EXPECT_EQ(f.take(), std::vector<std::string>{});  // nothing while it starts
  f.win->ready(f.native.get());                     // not the current surface
  f.win->ready(f.webSurface.get());
  f.win->ready(f.webSurface.get());  // a second ready changes nothing
  EXPECT_EQ(f.take(), (std::vector<std::string>{"web.render 1", "web.typing on", "web.show"}));
}

TEST(ChatWindow, WebSurfaceReadyAfterOnlyALineFlashes) {
  fixture f(true);
  f.take();
  f.win->Add(them("hello"));
  f.win->ready(f.webSurface.get());
  EXPECT_EQ(f.take(), (std::vector<std::string>{"web.render 1", "web.attention"}));
}

TEST(ChatWindow, WebSurfaceDyingHandsTheWholeConversationToNative) {
  fixture f(true);
  f.win->ready(f.webSurface.get());
  f.win->Add(them("one"));
  f.win->Add(mine("two"));
  f.take();
  f.win->failed(f.webSurface.get());
  EXPECT_EQ(f.take(), (std::vector<std::string>{"openNative", "native.render 1,2", "native.attention"}));
  EXPECT_EQ(f.native->lines.size(), 2u);
  f.win->failed(f.webSurface.get());  // no longer current: nothing
  f.win->Add(them("three"));
  EXPECT_EQ(f.take(), (std::vector<std::string>{"native.render 1,2,3", "native.attention"}));
}

TEST(ChatWindow, WebSurfaceFailingBeforeReadyKeepsWhatWasAsked) {
  for (bool shown : {false, true}) {
    fixture f(true);
    f.take();
    if (shown) f.win->Show();
    f.win->failed(f.webSurface.get());
    // Nothing was asked and nothing arrived: the native window waits hidden.
    std::vector<std::string> want{"openNative", "native.render "};
    if (shown) want.push_back("native.show");
    EXPECT_EQ(f.take(), want) << shown;
  }
}

// The web view failing, then a line or the person's ask arriving while the native
// window opens, before it is the window's surface: the native window still shows it.
TEST(ChatWindow, WhatComesWhileTheNativeWindowOpensReachesIt) {
  struct step {
    std::string name;
    bool ready;  // the web view had come up before it failed
    std::function<void(window&)> meanwhile;
    std::vector<std::string> want;
  };
  const step steps[] = {
      {"a line, before ready",
       false,
       [](window& w) { w.Add(them("hello")); },
       {"openNative", "native.render 1", "native.attention"}},
      {"a line, after ready",
       true,
       [](window& w) { w.Add(them("hello")); },
       {"openNative", "native.render 1", "native.attention"}},
      {"the person's own line", false, [](window& w) { w.Add(mine("hi")); }, {"openNative", "native.render 1"}},
      {"Show, before ready", false, [](window& w) { w.Show(); }, {"openNative", "native.render ", "native.show"}},
      {"Show, after ready", true, [](window& w) { w.Show(); }, {"openNative", "native.render ", "native.show"}},
  };
  for (const step& st : steps) {
    fixture f(true);
    if (st.ready) f.win->ready(f.webSurface.get());
    f.take();
    f.whileOpening = [&] { st.meanwhile(*f.win); };
    f.win->failed(f.webSurface.get());
    EXPECT_EQ(f.take(), st.want) << st.name;
  }
}

// A line added by another task after the model took its snapshot for a render but
// before that render reached the surface: the surface is left with the newest
// conversation, not with whichever snapshot came last.
TEST(ChatWindow, ALineAddedWhileARenderIsUnderWayIsNotLost) {
  struct step {
    std::string name;
    bool native;  // the caught render is the native window's first
    std::function<void(fixture&)> before;
    std::function<void(fixture&)> render;  // what renders with the older snapshot
  };
  const step steps[] = {
      {"the native window taking over", true, [](fixture&) {}, [](fixture& f) { f.win->failed(f.webSurface.get()); }},
      {"the web view coming up", false, [](fixture&) {}, [](fixture& f) { f.win->ready(f.webSurface.get()); }},
      {"another line", false, [](fixture& f) { f.win->ready(f.webSurface.get()); },
       [](fixture& f) { f.win->Add(mine("first")); }},
  };
  for (const step& st : steps) {
    fixture f(true);
    st.before(f);
    auto late = [&f] { f.win->Add(them("hello")); };
    if (st.native) {
      f.nativeRendering = late;
    } else {
      f.webSurface->whileRendering = late;
    }
    st.render(f);
    fakeSurface* got = st.native ? f.native.get() : f.webSurface.get();
    ASSERT_TRUE(got) << st.name;
    const std::size_t want = f.win->snapshotLocked().first.Lines.size();
    EXPECT_GE(want, 1u) << st.name;
    EXPECT_EQ(got->view.Lines.size(), want) << st.name;
    EXPECT_EQ(got->lines.size(), want) << st.name;
  }
}

TEST(ChatWindow, WebSurfaceFailingAfterCloseOpensNothing) {
  fixture f(true);
  f.win->Close();
  f.take();
  f.win->failed(f.webSurface.get());
  EXPECT_EQ(f.take(), std::vector<std::string>{});
}

TEST(ChatWindow, WebSurfaceFailingWithoutANativeWindowKeepsTheLines) {
  fixture f(true, true);
  f.win->ready(f.webSurface.get());
  f.win->failed(f.webSurface.get());
  f.win->Add(them("kept"));
  EXPECT_EQ(f.take(), (std::vector<std::string>{"startWeb", "web.render ", "openNative"}));
  EXPECT_EQ(f.win->snapshotLocked().first.Lines.size(), 1u);
}

}  // namespace
}  // namespace fernlight::chatwin
