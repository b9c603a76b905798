// The chat host's logic against a fake window and web view: what it writes to
// its output, what it asks of the page, and how its run ends.
#include "internal/chatwin/chathost/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/thread.h"
#include "internal/chatpage/chatpage.h"
#include "internal/chatwin/chathost/fake_host_platform.h"
#include "internal/chatwin/fake_host_child.h"

namespace fernlight::chathost {
namespace {

using chatwin::fakePipe;

// One run of the host on its own thread, as the child's main thread.
struct run {
  run() {
    thread = base::Thread("host", [this] { code = runHost(in, out, "C:\\Temp\\VarnaskFernlightChat-7", ui); });
  }
  ~run() {
    in.Close();
    thread.Join();
  }
  // The output lines once there are n (a safety limit in real time).
  std::vector<std::string> lines(std::size_t n) {
    EXPECT_TRUE(out.waitUntil([&] { return out.lines().size() >= n; })) << "want " << n << " lines";
    return out.lines();
  }
  // Ends the run by the end of input; the exit code.
  int end() {
    in.Close();
    thread.Join();
    return code;
  }
  void ready() {
    EXPECT_TRUE(ui.waitFor("navigate"));
    ui.post(R"({"t":"ready"})");
    EXPECT_EQ(lines(1)[0], R"({"event":"ready"})");
  }
  // Runs the test's check after every page message so far was handled.
  void settle() {
    ui.post(R"({"t":"error","text":"settled"})");
    ASSERT_TRUE(out.waitUntil([&] {
      auto l = out.lines();
      return !l.empty() && l.back() == R"({"event":"error","reason":"settled"})";
    }));
  }

  fakePipe in, out;
  fakePlatform ui;
  int code = -1;
  base::Thread thread;
};

TEST(ChatHost, WithoutTheRuntimeWritesOnlyUnavailableAndExitsWithThree) {
  for (auto version :
       {base::Result<std::string>(base::Fail(base::NewError("no loader"))), base::Result<std::string>(std::string())}) {
    fakePipe in, out;
    fakePlatform ui;
    ui.version = version;
    EXPECT_EQ(runHost(in, out, "dir", ui), 3);
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{
                  R"({"event":"unavailable","reason":"the Microsoft Edge WebView2 runtime is not installed"})"});
    EXPECT_TRUE(ui.calls().empty());  // no window was made
  }
}

TEST(ChatHost, AWindowOrWebViewThatCannotBeMadeIsUnavailable) {
  {
    fakePipe in, out;
    fakePlatform ui;
    ui.createError = base::NewError("CreateWindowExW: Access is denied.");
    EXPECT_EQ(runHost(in, out, "dir", ui), 3);
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{R"({"event":"unavailable","reason":"CreateWindowExW: Access is denied."})"});
  }
  {
    fakePipe in, out;
    fakePlatform ui;
    ui.embedError = base::NewError("CreateCoreWebView2EnvironmentWithOptions: failed");
    EXPECT_EQ(runHost(in, out, "dir", ui), 3);
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{R"({"event":"unavailable","reason":"the chat window could not be created"})"});
    EXPECT_EQ(ui.calls(), (std::vector<std::string>{"create", "embed dir"}));
  }
}

TEST(ChatHost, ShowsThePageFromMemoryWithTheDataFolderAndEndsWithClosedWhenInputEnds) {
  run r;
  ASSERT_TRUE(r.ui.waitFor("navigate"));
  EXPECT_EQ(r.ui.html, chatpage::SessionHTML());
  EXPECT_EQ(r.ui.calls(),
            (std::vector<std::string>{"create", "embed C:\\Temp\\VarnaskFernlightChat-7", "configure", "navigate"}));
  EXPECT_EQ(r.end(), 0);
  EXPECT_EQ(r.ui.calls().back(), "destroy");
  EXPECT_EQ(r.out.lines(), std::vector<std::string>{R"({"event":"closed"})"});
}

TEST(ChatHost, PageMessagesBecomeLinesOnlyInTurn) {
  run r;
  ASSERT_TRUE(r.ui.waitFor("navigate"));
  r.ui.post(R"({"t":"send","id":1,"text":"too early"})");
  r.ui.post(R"({"t":"typing","on":true})");
  r.ready();
  r.ui.post(R"({"t":"ready"})");
  r.ui.post(R"({"t":"send","id":0,"text":"no id"})");
  r.ui.post(R"({"t":"send","id":2,"text":"  as typed <b>  "})");
  r.ui.post(R"({"t":"typing","on":false})");
  r.ui.post(R"({"t":"hide"})");
  r.ui.post(R"({"t":"later","id":3})");
  r.ui.post("not json");
  r.ui.post(R"({"t":"send","id":"4","text":"wrong type"})");
  r.settle();
  EXPECT_EQ(r.out.lines(), (std::vector<std::string>{
                               R"({"event":"ready"})",
                               R"({"send":{"id":2,"text":"  as typed \u003cb\u003e  "}})",
                               R"({"typing":false})",
                               R"({"event":"error","reason":"settled"})",
                           }));
}

TEST(ChatHost, PageMessagesUpToTheLimitAreHandledAndErrorsAreCutTo200Bytes) {
  run r;
  r.ready();
  const std::string head = R"({"t":"error","text":")";
  const std::string tail = R"("})";
  const std::string exact = head + std::string(kPageMessageLimit - head.size() - tail.size(), 'e') + tail;
  ASSERT_EQ(exact.size(), kPageMessageLimit);
  r.ui.post(exact + " ");  // one byte over: dropped
  r.ui.post(exact);
  r.ui.post(head + std::string(199, 'a') + "\xc3\xa9" + tail);  // the é is cut in two
  r.settle();
  auto lines = r.out.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], R"({"event":"error","reason":")" + std::string(200, 'e') + R"("})");
  EXPECT_EQ(lines[2], R"({"event":"error","reason":")" + std::string(199, 'a') + R"(\ufffd"})");
}

TEST(ChatHost, LinesBecomeBridgeCallsOnTheUIThread) {
  run r;
  r.ready();
  EXPECT_FALSE(r.in.Write(R"({"view":{"title":"Chat with Ada, Acme","technician":"Ada","lines":[{"id":1,"kind":"them",)"
                          R"("who":"Ada","text":"</script><b>","time":"10:00","html":"x"}],"onload":"x"}})"
                          "\n"));
  EXPECT_FALSE(r.in.Write(R"({"view":{"title":""}})"
                          "\n"));
  EXPECT_FALSE(r.in.Write(R"({"sent":{"id":5,"ok":false}})"
                          "\n"));
  EXPECT_FALSE(r.in.Write(R"({"typing":false})"
                          "\n"));
  EXPECT_FALSE(r.in.Write("not json\n"));
  EXPECT_FALSE(r.in.Write(R"({"attention":true})"
                          "\r\n"));
  EXPECT_FALSE(r.in.Write(R"({"show":true,"close":true})"
                          "\n"));
  EXPECT_FALSE(r.in.Write(R"({"typing":true})"
                          "\n"));  // after close: never read
  ASSERT_TRUE(r.ui.waitFor("destroy"));
  const std::vector<std::string> want = {
      "title Chat with Ada, Acme",
      "script window.vorRender && window.vorRender("
      R"({"title":"Chat with Ada, Acme","technician":"Ada","initials":"","company":"","recording":false,"intro":"",)"
      R"("maxText":2000,"lines":[{"id":1,"kind":"them","who":"Ada","text":"\u003c/script\u003e\u003cb\u003e",)"
      R"("time":"10:00"}]});)",
      "script window.vorRender && window.vorRender("
      R"({"title":"","technician":"","initials":"","company":"","recording":false,"intro":"","maxText":2000,)"
      R"("lines":[]});)",
      "script window.vorSent && window.vorSent(5, false);",
      "script window.vorTyping && window.vorTyping(false);",
      "attention",
      "show",
      "script window.vorFocus && window.vorFocus();",
      "destroy",
  };
  auto calls = r.ui.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()), want);
  r.thread.Join();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.lines().back(), R"({"event":"closed"})");
}

TEST(ChatHost, ALineOverEightMebibytesEndsTheReadingLikeTheEndOfInput) {
  run r;
  r.ready();
  EXPECT_FALSE(r.in.Write(R"({"typing":true,"x":")" + std::string(chatwin::kChildLineLimit, 'x') + "\"}\n"));
  ASSERT_TRUE(r.ui.waitFor("destroy"));
  r.thread.Join();
  EXPECT_EQ(r.code, 0);
  for (const auto& c : r.ui.calls()) EXPECT_EQ(c.find("vorTyping"), std::string::npos);
}

TEST(ChatHostScripts, CarryTheirValues) {
  EXPECT_EQ(sentScript(-9, true), "window.vorSent && window.vorSent(-9, true);");
  EXPECT_EQ(typingScript(true), "window.vorTyping && window.vorTyping(true);");
  chatwin::View v;
  v.Lines.push_back({7, "you", "You", "a\u2028b\u2029c", ""});
  EXPECT_NE(renderScript(v).find(R"("text":"a\u2028b\u2029c")"), std::string::npos);
}

}  // namespace
}  // namespace fernlight::chathost
