// Consoles: the plain console's line editor, the UTF-8 split of the output
// pump, and the session's console flow against fake consoles, with the pump's
// gathering timers driven by the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/remotetools/consoles/console.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/consoles/fake_console.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;
using namespace std::chrono_literals;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(LineEditorTest, Table) {
  struct tc {
    std::string name;
    std::vector<std::string> feeds;
    std::string echo;
    std::vector<std::string> lines;
  };
  const tc cases[] = {
      {"letters and CR", {"abc\r"}, "abc\r\n", {"abc\r\n"}},
      {"LF completes too", {"ab\n"}, "ab\r\n", {"ab\r\n"}},
      {"CR LF is a line and an empty line", {"a\r\n"}, "a\r\n\r\n", {"a\r\n", "\r\n"}},
      {"backspace on an empty line", {"\b", "\x7f"}, "", {}},
      {"backspace and delete", {"abc\b\x7f\r"}, "abc\b \b\b \b\r\n", {"a\r\n"}},
      {"backspace removes a whole character", {"n\xC3\xA9\b\r"}, "n\xC3\xA9\b \b\r\n", {"n\r\n"}},
      {"Ctrl-U", {"abc\x15x\r"}, "abc\b \b\b \b\b \bx\r\n", {"x\r\n"}},
      {"arrow key swallowed whole", {"a\x1b[Ab\r"}, "ab\r\n", {"ab\r\n"}},
      {"longer sequence", {"\x1b[1;5Cz\x1b[3~\r"}, "z\r\n", {"z\r\n"}},
      {"ESC O sequence", {"\x1bOAq"}, "q", {}},
      {"sequence split over feeds", {"ab\x1b", "[", "D", "c\r"}, "abc\r\n", {"abc\r\n"}},
      {"controls dropped, tab kept", {"\x03x\ty\x01\r"}, "x\ty\r\n", {"x\ty\r\n"}},
      {"invalid byte is U+FFFD", {"\xff\r"}, kFFFD + "\r\n", {kFFFD + "\r\n"}},
      {"two lines in one feed", {"a\rb\r"}, "a\r\nb\r\n", {"a\r\n", "b\r\n"}},
  };
  for (const auto& c : cases) {
    lineEditor ed;
    std::string echo;
    std::vector<std::string> lines;
    for (const auto& f : c.feeds) {
      auto out = ed.feed(f);
      echo += out.echo;
      lines.insert(lines.end(), out.lines.begin(), out.lines.end());
    }
    EXPECT_EQ(echo, c.echo) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(CompleteUTF8Test, Table) {
  struct tc {
    std::string in;
    std::size_t head;  // bytes of the head; the rest is the tail
  };
  const tc cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},
      {"a\xC3\xA9", 3},
      {"a\xE2", 1},
      {"a\xE2\x82", 1},
      {"a\xE2\x82\xAC", 4},
      {"\xF0\x9F\x98", 0},
      {"\xF0\x9F", 0},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3\xA9\xE2\x82", 2},
      {"a\xE0\x80", 3},          // E0 needs A0 to BF next
      {"a\xED\xA0", 3},          // a surrogate
      {"a\xF0\x80", 3},          // F0 needs 90 to BF next
      {"a\xF4\x90", 3},          // past U+10FFFF
      {"a\xC0", 2},              // never a start byte
      {"a\xF5", 2},              //
      {"a\x80\x80\x80\x80", 5},  // no start among the last 4
      {"ab\x80", 3},
      {"\xE2\x82\x82\x82", 4},  // too many continuation bytes
  };
  for (const auto& c : cases) {
    const auto [head, tail] = completeUTF8(c.in);
    EXPECT_EQ(head, c.in.substr(0, c.head)) << base::Quote(c.in);
    EXPECT_EQ(tail, c.in.substr(c.head)) << base::Quote(c.in);
  }
}

TEST(ValidUTF8Test, RunsOfBadBytesAreOneReplacement) {
  EXPECT_EQ(validUTF8("a\xff\xfe\x80z"), "a" + kFFFD + "z");
  EXPECT_EQ(validUTF8("\xE2\x82"), kFFFD);
  EXPECT_EQ(validUTF8("x\xC3\xA9" + kFFFD + "\xff"), "x\xC3\xA9" + kFFFD + kFFFD);
  EXPECT_EQ(validUTF8(""), "");
}

// Hands the session a console the test keeps driving after the session let
// go of it.
class sharedConsole final : public Console {
 public:
  explicit sharedConsole(std::shared_ptr<FakeConsole> f) : f_(std::move(f)) {}
  base::Error Close() override { return f_->Close(); }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return f_->Read(buf, n); }
  base::Error Resize(int cols, int rows) override { return f_->Resize(cols, rows); }
  base::Result<std::uint32_t> Wait() override { return f_->Wait(); }
  base::Result<std::size_t> Write(std::string_view bytes) override { return f_->Write(bytes); }

 private:
  std::shared_ptr<FakeConsole> f_;
};

struct consoleRig : sessionRig {
  consoleRig() {
    launcher->OnStartConsole = [this](std::string_view shell, int cols,
                                      int rows) -> base::Result<std::unique_ptr<Console>> {
      if (beforeStart) beforeStart();
      auto f = std::make_shared<FakeConsole>();
      std::lock_guard lock(consolesMu);
      started.push_back({std::string(shell), cols, rows});
      consoles.push_back(f);
      return std::unique_ptr<Console>(std::make_unique<sharedConsole>(f));
    };
  }

  std::shared_ptr<FakeConsole> console(std::size_t i) {
    std::lock_guard lock(consolesMu);
    return consoles.at(i);
  }

  // The messages of one type and console, in order.
  std::vector<Value> messages(std::string_view type, std::int64_t id) {
    std::lock_guard lock(mu);
    std::vector<Value> out;
    for (const auto& r : replies) {
      if (text(r.value, "type") == type && num(r.value, "consoleId") == id) out.push_back(r.value);
    }
    return out;
  }
  std::string output(std::int64_t id) {
    std::string all;
    for (const auto& m : messages("console_output", id)) all += text(m, "data");
    return all;
  }

  // Waits for done, moving the fake clock on whenever the pump has a timer
  // armed. The bound is only against a hang.
  bool drive(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (done()) return true;
      if (clock->BlockUntilPending(1, 20ms)) clock->Advance(15ms);
    }
    return done();
  }
  // Waits for the end of console id without moving the clock, for ends
  // that need no timer.
  bool waitForExit(std::int64_t id) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] {
      for (const auto& r : replies) {
        if (text(r.value, "type") == "console_exit" && num(r.value, "consoleId") == id) return true;
      }
      return false;
    });
  }
  bool driveToExit(std::int64_t id) {
    return drive([&] { return !messages("console_exit", id).empty(); });
  }

  Value open(std::int64_t id = 1, std::string shell = "cmd") {
    return call(R"({"op":"console_open","id":)" + std::to_string(id) + R"(,"shell":")" + shell +
                R"(","cols":80,"rows":25})");
  }

  struct start {
    std::string shell;
    int cols, rows;
  };
  std::function<void()> beforeStart;
  std::mutex consolesMu;
  std::vector<start> started;
  std::vector<std::shared_ptr<FakeConsole>> consoles;
};

TEST(ConsoleSessionTest, OpenStreamsOutputThenExit) {
  consoleRig rig;
  const std::uint64_t openTicket = rig.lastTicket + 1;
  Value v = rig.call(R"({"op":"console_open","id":5,"shell":"powershell","cols":120,"rows":40})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(v, "id"), 5);
  EXPECT_EQ(contract::Write(data(v), {.sorted_keys = true}), R"({"consoleId":1,"shell":"powershell"})");
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.started[0].shell, "powershell");
  EXPECT_EQ(rig.started[0].cols, 120);
  EXPECT_EQ(rig.started[0].rows, 40);

  rig.console(0)->Output("PS C:\\> ");
  ASSERT_TRUE(rig.drive([&] { return rig.output(1) == "PS C:\\> "; }));
  rig.console(0)->Output("more");
  rig.console(0)->End(0);
  ASSERT_TRUE(rig.driveToExit(1));
  EXPECT_EQ(rig.output(1), "PS C:\\> more");

  // Output first, the exit last, all under the ticket of the open request.
  std::lock_guard lock(rig.mu);
  ASSERT_GE(rig.replies.size(), 3u);
  EXPECT_EQ(text(rig.replies.back().value, "type"), "console_exit");
  EXPECT_EQ(num(rig.replies.back().value, "exitCode"), 0);
  for (const auto& r : rig.replies) EXPECT_EQ(r.ticket, openTicket) << r.text;
  const std::string logs = rig.logText();
  EXPECT_NE(logs.find("remote tools console started"), std::string::npos) << logs;
  EXPECT_NE(logs.find("remote tools console ended"), std::string::npos) << logs;
}

TEST(ConsoleSessionTest, AtMostThreeAndIdsNeverReused) {
  consoleRig rig;
  for (int i = 1; i <= 3; ++i) {
    Value v = rig.open(i);
    ASSERT_TRUE(ok(v));
    EXPECT_EQ(num(data(v), "consoleId"), i);
  }
  Value v = rig.open(4);
  EXPECT_FALSE(ok(v));
  EXPECT_EQ(num(v, "id"), 4);
  EXPECT_EQ(code(v), "too_many_consoles");
  EXPECT_EQ(text(v, "message"), "At most 3 consoles can be open at once.");
  EXPECT_EQ(rig.started.size(), 3u);

  rig.console(1)->End(0);
  ASSERT_TRUE(rig.driveToExit(2));
  v = rig.open(5);
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(data(v), "consoleId"), 4);
}

TEST(ConsoleSessionTest, StartsUnderWayHoldTheirPlaces) {
  // Three opens whose shells are still starting keep a fourth out, whatever
  // thread each open arrives on.
  consoleRig rig;
  std::mutex gateMu;
  std::condition_variable gateCv;
  int inside = 0;
  bool release = false;
  rig.beforeStart = [&] {
    std::unique_lock lock(gateMu);
    ++inside;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return release; });
  };
  rig.session();
  std::vector<std::thread> openers;
  for (int i = 1; i <= 3; ++i) {
    openers.emplace_back([&rig, i] {
      rig.session().Handle(
          R"({"op":"console_open","id":)" + std::to_string(i) + R"(,"shell":"cmd","cols":80,"rows":25})", false,
          100 + i);
    });
  }
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 60s, [&] { return inside == 3; }));
  }
  const Value v = rig.open(9);
  EXPECT_EQ(code(v), "too_many_consoles");
  {
    std::lock_guard lock(gateMu);
    release = true;
  }
  gateCv.notify_all();
  for (auto& t : openers) t.join();
  std::set<std::int64_t> ids;
  for (int i = 1; i <= 3; ++i) {
    const Value r = rig.waitFor(100 + i);
    ASSERT_TRUE(ok(r));
    ids.insert(num(data(r), "consoleId"));
  }
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3}));
}

TEST(ConsoleSessionTest, NoIdPastTheAddressableThousand) {
  consoleRig rig;
  for (int i = 1; i <= 1000; ++i) {
    Value v = rig.open(i);
    ASSERT_TRUE(ok(v)) << i;
    rig.console(i - 1)->End(0);  // no output, so the pump arms no timer
    ASSERT_TRUE(rig.waitForExit(i)) << i;
  }
  Value v = rig.open(1001);
  EXPECT_FALSE(ok(v));
  EXPECT_EQ(code(v), "too_many_consoles");
  EXPECT_EQ(rig.started.size(), 1000u);
}

TEST(ConsoleSessionTest, UnknownConsoleIsRefusedWithoutId) {
  consoleRig rig;
  for (std::string op : {R"({"op":"console_input","consoleId":1,"data":"dir"})",
                         R"({"op":"console_resize","consoleId":1,"cols":90,"rows":30})",
                         R"({"op":"console_interrupt","consoleId":1})", R"({"op":"console_close","consoleId":1})"}) {
    const Value v = rig.call(op);
    EXPECT_EQ(contract::Write(v, {.sorted_keys = true}),
              R"({"code":"no_such_console","message":"That console is not open.","type":"refused"})")
        << op;
  }
  ASSERT_TRUE(ok(rig.open()));
  rig.console(0)->End(3);
  ASSERT_TRUE(rig.driveToExit(1));
  const Value v = rig.call(R"({"op":"console_input","consoleId":1,"data":"dir"})");
  EXPECT_EQ(text(v, "type"), "refused");
  EXPECT_EQ(code(v), "no_such_console");
  EXPECT_TRUE(at(v, "id").IsNull());
}

TEST(ConsoleSessionTest, InputResizeInterruptCloseSendNoReply) {
  consoleRig rig;
  ASSERT_TRUE(ok(rig.open()));
  auto c = rig.console(0);
  EXPECT_TRUE(rig.silent(R"({"op":"console_input","consoleId":1,"data":"dir \u00e9\r"})"));
  EXPECT_TRUE(rig.silent(R"({"op":"console_resize","consoleId":1,"cols":100,"rows":30})"));
  EXPECT_TRUE(rig.silent(R"({"op":"console_interrupt","consoleId":1})"));
  EXPECT_EQ(c->Input(), "dir \xC3\xA9\r\x03");
  EXPECT_EQ(c->Sizes(), (std::vector<std::pair<int, int>>{{100, 30}}));

  c->FailWrites(base::NewError("the pipe is being closed"));
  EXPECT_TRUE(rig.silent(R"({"op":"console_input","consoleId":1,"data":"x"})"));
  EXPECT_NE(rig.logText().find("console operation failed"), std::string::npos) << rig.logText();

  EXPECT_TRUE(rig.silent(R"({"op":"console_close","consoleId":1})"));
  ASSERT_TRUE(rig.driveToExit(1));
  EXPECT_EQ(num(rig.messages("console_exit", 1).at(0), "exitCode"), 1);
  EXPECT_EQ(c->Closes(), 1);  // the close request, the end and the session close it once
}

TEST(ConsoleSessionTest, LargeOutputInFewBoundedMessages) {
  struct tc {
    std::string name;
    std::string out;
  };
  std::string ascii(100000, ' ');
  for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = char('a' + i % 26);
  std::string wide;
  while (wide.size() + 3 <= 100000) wide += "a\xC3\xA9";  // pieces would split characters
  for (const tc& c : {tc{"ascii", ascii}, tc{"two-byte characters", wide}}) {
    consoleRig rig;
    ASSERT_TRUE(ok(rig.open()));
    rig.console(0)->Output(c.out);
    rig.console(0)->End(0);
    ASSERT_TRUE(rig.driveToExit(1)) << c.name;
    const auto outs = rig.messages("console_output", 1);
    EXPECT_GE(outs.size(), 7u) << c.name;
    for (const auto& m : outs) EXPECT_LE(text(m, "data").size(), 16384u) << c.name;
    EXPECT_EQ(rig.output(1), c.out) << c.name;  // nothing lost, no character cut
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(text(rig.replies.back().value, "type"), "console_exit") << c.name;
  }
}

TEST(ConsoleSessionTest, FloodingShellIsReadNoFurtherThanWhatWaits) {
  consoleRig rig;
  ASSERT_TRUE(ok(rig.open()));
  auto c = rig.console(0);
  std::string flood(200000, 'x');
  c->Output(flood);
  // Armed: the pump's gathering timer and the paused reader's check. The
  // clock stands still, so nothing has been sent yet.
  ASSERT_TRUE(rig.clock->BlockUntilPending(2));
  EXPECT_EQ(c->Unread(), flood.size() - 65536);
  c->End(0);
  ASSERT_TRUE(rig.driveToExit(1));
  EXPECT_EQ(rig.output(1), flood);
  EXPECT_EQ(c->Unread(), 0u);
}

TEST(ConsoleSessionTest, SplitCharacterWaitsForItsRest) {
  consoleRig rig;
  ASSERT_TRUE(ok(rig.open()));
  auto c = rig.console(0);
  c->Output("x\xE2\x82");
  ASSERT_TRUE(rig.drive([&] { return rig.output(1) == "x"; }));
  c->Output("\xAC!");
  ASSERT_TRUE(rig.drive([&] { return rig.output(1) == "x\xE2\x82\xAC!"; }));
  c->Output("ab\xF0\x9F\x98");
  ASSERT_TRUE(rig.drive([&] { return rig.output(1) == "x\xE2\x82\xAC!ab"; }));
  c->End(0);
  ASSERT_TRUE(rig.driveToExit(1));
  EXPECT_EQ(rig.output(1), "x\xE2\x82\xAC!ab" + kFFFD);
}

TEST(ConsoleSessionTest, ExitCodes) {
  struct tc {
    std::optional<std::uint32_t> code;
    std::string want;
  };
  for (const tc& c : {tc{7, "7"}, tc{0xC000013A, "3221225786"}, tc{std::nullopt, "null"}}) {
    consoleRig rig;
    ASSERT_TRUE(ok(rig.open()));
    rig.console(0)->End(c.code);
    ASSERT_TRUE(rig.driveToExit(1));
    const Value exit = rig.messages("console_exit", 1).at(0);
    EXPECT_EQ(contract::Write(exit, {.sorted_keys = true}),
              R"({"consoleId":1,"exitCode":)" + c.want + R"(,"type":"console_exit"})");
  }
}

TEST(ConsoleSessionTest, StartFailures) {
  consoleRig rig;
  rig.launcher->OnStartConsole = [](std::string_view, int, int) -> base::Result<std::unique_ptr<Console>> {
    return base::Fail(NewSysError("create pseudo console", "", "Access is denied.", 5));
  };
  for (int i = 1; i <= 4; ++i) {  // failures hold no place
    const Value v = rig.open(i);
    EXPECT_EQ(code(v), "access_denied");
    EXPECT_EQ(text(v, "message").rfind("The console could not start: ", 0), 0u) << text(v, "message");
  }
  rig.launcher->OnStartConsole = [](std::string_view, int, int) -> base::Result<std::unique_ptr<Console>> {
    return base::Fail(base::NewError(std::string(3000, 'x')));
  };
  EXPECT_EQ(text(rig.open(), "message").size(), kMaxMessageBytes);

  rig.launcher->OnStartConsole = nullptr;  // a host without consoles
  const Value v = rig.open();
  EXPECT_EQ(code(v), "unsupported");
  EXPECT_EQ(text(v, "message"), "The console could not start: " + ErrUnsupported.Text());
}

TEST(ConsoleSessionTest, CloseEndsEveryConsole) {
  consoleRig rig;
  ASSERT_TRUE(ok(rig.open(1)));
  ASSERT_TRUE(ok(rig.open(2)));
  rig.console(0)->Output("left over");
  ASSERT_TRUE(rig.drive([&] { return rig.output(1) == "left over"; }));
  rig.session().Close();
  // Close waited for the pumps: both ends were reported before it returned.
  EXPECT_EQ(rig.messages("console_exit", 1).size(), 1u);
  EXPECT_EQ(rig.messages("console_exit", 2).size(), 1u);
  EXPECT_EQ(rig.console(0)->Closes(), 1);
  EXPECT_EQ(rig.console(1)->Closes(), 1);
  const Value v = rig.open(3);
  EXPECT_EQ(code(v), "too_many_consoles");
  EXPECT_EQ(rig.started.size(), 2u);
}

TEST(ConsoleSessionTest, ClosedWhileStartingIsClosedAndUnanswered) {
  consoleRig rig;
  rig.session();
  std::shared_ptr<FakeConsole> made;
  rig.launcher->OnStartConsole = [&](std::string_view, int, int) -> base::Result<std::unique_ptr<Console>> {
    rig.session().Close();
    made = std::make_shared<FakeConsole>();
    return std::unique_ptr<Console>(std::make_unique<sharedConsole>(made));
  };
  EXPECT_TRUE(rig.silent(R"({"op":"console_open","id":1,"shell":"cmd","cols":80,"rows":25})"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Closes(), 1);
}

TEST(ConsoleSessionTest, DestroyingTheSessionEndsItsConsoles) {
  auto rig = std::make_unique<consoleRig>();
  ASSERT_TRUE(ok(rig->open()));
  auto c = rig->console(0);
  c->Output("busy");
  rig.reset();
  EXPECT_EQ(c->Closes(), 1);
}

}  // namespace
}  // namespace fernlight::remotetools
