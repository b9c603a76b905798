// The chat glue of one session with a fake window.
#include "cmd/kt-fernlight/chat/chat.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "cmd/kt-fernlight/testing/fake_session.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"

namespace fernlight::app {
namespace {

using testing::fakeChatOpener;
using testing::journal;

serverMsg chatLine(std::int64_t id, std::string text) {
  serverMsg m;
  m.Type = "chat";
  m.ChatID = id;
  m.Text = std::move(text);
  return m;
}

struct glue {
  explicit glue(bool on = true, bool withOpener = true) {
    programChat::Settings s;
    if (withOpener) s.open = opener.opener();
    s.on = on;
    s.technician = "Ada";
    s.sender = [this](std::string_view line) { j.add("sender: " + std::string(line)); };
    s.log = base::Logger::Text(logs);
    chat = std::make_unique<programChat>(std::move(s));
  }
  std::string logText() const {
    std::string out;
    for (const auto& r : logs->Records()) out += r;
    return out;
  }
  journal j;
  fakeChatOpener opener{j};
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  std::unique_ptr<programChat> chat;
};

TEST(ProgramChat, OffWithoutAnOpenerOrWhenTheSessionSaysSo) {
  for (auto [on, withOpener] : {std::pair{false, true}, std::pair{true, false}}) {
    glue g(on, withOpener);
    EXPECT_FALSE(g.chat->message(chatLine(1, "hi")));
    g.chat->show();
    g.chat->typing("operator:t", true);
    EXPECT_EQ(g.j.all(), std::vector<std::string>{});
  }
}

TEST(ProgramChat, AWindowThatCannotOpen) {
  glue g;
  g.opener.fail = base::NewError("no chat surface");
  EXPECT_FALSE(g.chat->message(chatLine(1, "hi")));
  g.chat->show();
  EXPECT_EQ(g.j.count("chat.Open"), 2u);  // each use tries again
  EXPECT_NE(g.logText().find("the chat window cannot be shown"), std::string::npos);
  EXPECT_NE(g.logText().find("no chat surface"), std::string::npos);
}

TEST(ProgramChat, ClosedStaysClosed) {
  glue g;
  EXPECT_TRUE(g.chat->message(chatLine(1, "hi")));
  g.chat->close();
  g.chat->close();
  EXPECT_FALSE(g.chat->message(chatLine(2, "more")));
  g.chat->show();
  g.chat->typing("operator:t", true);
  EXPECT_EQ(g.j.all(), (std::vector<std::string>{"chat.Open", "chat.Add: Ada|hi", "chat.Close"}));
}

TEST(ProgramChat, PersonsLinesAndTyping) {
  glue g;
  g.chat->show();
  auto w = g.opener.last();
  ASSERT_TRUE(w);
  g.chat->setPersonTyping([&](bool on) { g.j.add(on ? "hook: on" : "hook: off"); });
  w->options.OnTyping(true);
  w->options.OnSend("hello");
  g.chat->setPersonTyping(nullptr);
  w->options.OnTyping(false);  // no hook: nothing
  g.chat->typing("operator:t", true);
  EXPECT_EQ(g.j.all(), (std::vector<std::string>{"chat.Open", "chat.Show", "hook: on", "sender: hello",
                                                 "chat.Add: You|hello (mine)", "chat.Typing: on"}));
  EXPECT_EQ(w->options.Technician, "Ada");
  // The window may call back after the glue is gone; nothing happens then.
  g.chat.reset();
  w->options.OnSend("late");
  w->options.OnTyping(true);
  EXPECT_EQ(g.j.count("sender: late"), 0u);
}

TEST(ProgramChat, APersonsLineSentWhileTheWindowOpensIsShown) {
  // Which of the two gets to the window first is up to the scheduler: a few rounds.
  for (int round = 0; round < 200; ++round) {
    glue g;
    std::thread surface;
    g.opener.onOpen = [&](const Options& o) {
      surface = std::thread([send = o.OnSend] { send("early"); });
      // It has gone past the sender and looks for the window that is still opening.
      ASSERT_TRUE(g.j.waitFor("sender: early"));
    };
    EXPECT_TRUE(g.chat->message(chatLine(1, "hi")));
    surface.join();
    auto w = g.opener.last();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lines().size(), 2u) << "round " << round;
    EXPECT_EQ(g.j.count("chat.Add: You|early (mine)"), 1u) << "round " << round;
  }
}

TEST(ProgramChat, TitleAndIntroNameTheTechnicianOnOneLine) {
  for (auto [technician, title, intro] : {
           std::tuple{std::string("Ada"), "Chat with Ada, IT support", "Type a message to Ada here."},
           std::tuple{std::string("Ada\r\nYou:\n\u202Eok\0", 16), "Chat with Ada You: ok, IT support",
                      "Type a message to Ada You: ok here."},
       }) {
    journal j;
    fakeChatOpener opener{j};
    programChat::Settings s;
    s.open = opener.opener();
    s.on = true;
    s.technician = technician;
    programChat chat(std::move(s));
    chat.show();
    ASSERT_TRUE(opener.last());
    EXPECT_EQ(opener.last()->options.Title, title);
    EXPECT_EQ(opener.last()->options.Intro, intro);
    EXPECT_EQ(opener.last()->options.Technician, technician);  // as given; the window cleans what it shows
  }
}

TEST(RecentIDs, ForgetsTheOldestOnceFull) {
  recentIDs seen(3);
  for (std::int64_t id : {1, 2, 3}) EXPECT_TRUE(seen.insert(id)) << id;
  EXPECT_FALSE(seen.insert(2));
  EXPECT_TRUE(seen.insert(4));  // 1 goes
  EXPECT_FALSE(seen.contains(1));
  for (std::int64_t id : {2, 3, 4}) EXPECT_TRUE(seen.contains(id)) << id;
  EXPECT_TRUE(seen.insert(5));  // then 2, in the order seen
  EXPECT_FALSE(seen.contains(2));
  EXPECT_TRUE(seen.contains(3));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ProgramChat, DuplicatesWithinTheWindowAndBoundedMemory) {
  glue g;
  constexpr std::int64_t kLines = 5000;
  for (std::int64_t id = 1; id <= kLines; ++id) ASSERT_TRUE(g.chat->message(chatLine(id, "x"))) << id;
  EXPECT_EQ(g.chat->seenCount(), programChat::kSeenIDs);
  // Every id of the window is still a duplicate: answered, not shown again.
  for (std::int64_t id = kLines - std::int64_t(programChat::kSeenIDs) + 1; id <= kLines; ++id) {
    ASSERT_TRUE(g.chat->message(chatLine(id, "again"))) << id;
  }
  EXPECT_EQ(g.j.count("chat.Add: Ada|again"), 0u);
  EXPECT_EQ(g.j.count("chat.Add: Ada|x"), std::size_t(kLines));
  EXPECT_EQ(g.chat->seenCount(), programChat::kSeenIDs);
}

}  // namespace
}  // namespace fernlight::app
