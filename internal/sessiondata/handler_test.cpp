#include "internal/sessiondata/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/fake_clock.h"
#include "internal/contract/json.h"

namespace fernlight::sessiondata {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTech = "operator:t1";

class FakeClipboard final : public Clipboard {
 public:
  base::Result<std::string> ReadText() override {
    if (readErr) return base::Fail(readErr);
    return text;
  }
  base::Error WriteText(const std::string& t) override {
    if (writeErr) return writeErr;
    text = t;
    ++writes;
    return {};
  }
  std::string text;
  int writes = 0;
  base::Error readErr, writeErr;
};

struct Sent {
  std::string to, text;
};

class HandlerTest : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.Modes.Clipboard = true;
    c.Modes.Chat = true;
    c.Allows = [this](std::string_view p) { return p == holder ? base::Error() : base::NewError("no lease"); };
    c.Secure = [this] { return secure; };
    c.Clipboard = clip;
    c.Send = [this](std::string_view to, std::string_view text) -> base::Error {
      if (lose && lose(text)) return base::NewError("link backed up");
      sent.push_back({std::string(to), std::string(text)});
      return {};
    };
    c.Report = [this](const Activity& a) { reports.push_back(a); };
    c.ShowTyping = [this](std::string_view p, bool on) { shown.emplace_back(std::string(p), on); };
    c.Clock = clock;
    return c;
  }
  std::shared_ptr<Handler> make() { return Handler::New(config()); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.text);
    sent.clear();
    return out;
  }
  static std::string put(std::int64_t id, int part, int parts, std::string_view bytes) {
    return R"({"t":"clip_put","id":)" + std::to_string(id) + R"(,"part":)" + std::to_string(part) + R"(,"parts":)" +
           std::to_string(parts) + R"(,"data":")" + base::EncodeBase64(bytes) + R"("})";
  }
  static std::string refused(std::int64_t id, std::string_view code, std::string_view reason) {
    return R"({"t":"clip_refused","id":)" + std::to_string(id) + R"(,"code":")" + std::string(code) +
           R"(","reason":")" + std::string(reason) + R"("})";
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  std::string holder = std::string(kTech);
  bool secure = false;
  std::vector<Sent> sent;
  std::function<bool(std::string_view text)> lose;  // a text it is true for does not go
  std::vector<Activity> reports;
  std::vector<std::pair<std::string, bool>> shown;
};

TEST_F(HandlerTest, NotOurKindsAreLeftToTheCaller) {
  auto h = make();
  for (std::string_view raw :
       {R"({"t":"hello"})", R"({"t":5})", R"({"id":1})", "[]", "not json", R"({"t":"Clip_get"})"}) {
    EXPECT_FALSE(h->Handle(kTech, raw)) << raw;
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(HandlerTest, ParseErrorsInOrder) {
  struct Case {
    std::string raw;
    std::string reason;
  } cases[] = {
      {std::string(70000, ' ') + R"({"t":"clip_get","id":1})", "the message is too large"},
      {R"({"t":"clip_get","id":"1"})", "the message has a field of the wrong type"},
      {R"({"t":"clip_get","id":1.5})", "the message has a field of the wrong type"},
      {R"({"t":"clip_get","id":1e3})", "the message has a field of the wrong type"},
      {R"({"t":"clip_get","id":99999999999999999999})", "the message has a field of the wrong type"},
      {R"({"t":"clip_get","data":5})", "the message has a field of the wrong type"},
      {R"({"t":"clip_get","id":1,"data":"x"})", "data is not expected in clip_get"},
      {R"({"t":"clip_get","id":1,"ID":2})", "ID is not expected in clip_get"},
      {R"({"t":"clip_put","id":1,"on":true})", "on is not expected in clip_put"},
  };
  auto h = make();
  for (const auto& c : cases) {
    EXPECT_TRUE(h->Handle(kTech, c.raw));
    EXPECT_EQ(texts(), std::vector<std::string>{refused(0, "invalid_request", c.reason)}) << c.raw;
  }
  EXPECT_EQ(parse(R"({"t":"other"})").error().Text(), R"(unknown message "other")");
  EXPECT_EQ(parse("[1]").error().Text(), "the message is not JSON");
}

TEST_F(HandlerTest, ChecksInOrder) {
  const std::string get = R"({"t":"clip_get","id":7})";
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string from;
    std::string code;
    std::string reason;
  } cases[] = {
      {"ai", {}, "ai_worker:x", "not_allowed", "The AI never uses the clipboard or moves files."},
      {"not a technician", {}, "person:1", "not_allowed", "The AI never uses the clipboard or moves files."},
      {"clipboard off", [](Config& c) { c.Modes.Clipboard = false; }, std::string(kTech), "clipboard_off",
       "The clipboard is switched off for this customer."},
      {"secure desktop", [this](Config&) { secure = true; }, std::string(kTech), "secure_desktop",
       "The clipboard is not used while the lock screen, the sign in screen or a Windows permission prompt is "
       "showing."},
      {"no lease",
       {},
       "operator:t2",
       "no_control",
       "Take control first: only the technician in control can use the clipboard or move files."},
      {"no gate", [](Config& c) { c.Allows = nullptr; }, std::string(kTech), "no_control",
       "Take control first: only the technician in control can use the clipboard or move files."},
      {"no clipboard", [](Config& c) { c.Clipboard = nullptr; }, std::string(kTech), "unavailable",
       "This computer does not share its clipboard in this release: only Windows computers and Macs do."},
      {"forward declined",
       [](Config& c) {
         c.Clipboard = nullptr;
         c.Forward = [](std::string_view, std::string_view) { return false; };
       },
       std::string(kTech), "no_user", "Nobody is signed in to this computer's desktop, so this is not available."},
  };
  for (const auto& c : cases) {
    secure = false;
    Config cfg = config();
    if (c.set) c.set(cfg);
    auto h = Handler::New(std::move(cfg));
    EXPECT_TRUE(h->Handle(c.from, get));
    EXPECT_EQ(texts(), std::vector<std::string>{refused(7, c.code, c.reason)}) << c.name;
  }
}

TEST_F(HandlerTest, FileRequestsAreRefusedWhileFilesAreOff) {
  Config cfg = config();
  auto h = Handler::New(std::move(cfg));
  h->Handle(kTech, R"({"t":"file","admin":true,"req":{"id":4,"op":"list"}})");
  h->Handle(kTech, R"({"t":"file","req":{"op":"list"}})");
  h->Handle("ai_worker:a", R"({"t":"file","admin":true,"req":"x"})");
  EXPECT_EQ(
      texts(),
      (std::vector<std::string>{
          R"({"t":"file_result","admin":true,"body":{"type":"result","id":4,"ok":false,"code":"files_off","message":"File transfer is not allowed in this session."}})",
          R"({"t":"file_result","admin":false,"body":{"type":"refused","code":"files_off","message":"File transfer is not allowed in this session."}})",
          R"({"t":"file_result","admin":true,"body":{"type":"refused","code":"not_allowed","message":"The AI never uses the clipboard or moves files."}})",
      }));
  EXPECT_EQ(h->Caps(), R"({"t":"data_caps","v":1,"typing":true,"fileOps":[],"maxFileBytes":0})");
}

TEST_F(HandlerTest, AdminFileRequestsNeedAdminFiles) {
  Config cfg = config();
  cfg.Modes.Files = true;
  cfg.Modes.NoFileChanges = true;
  auto h = Handler::New(std::move(cfg));
  h->Handle(kTech, R"({"t":"file","admin":true,"req":{"id":4,"op":"drives"}})");
  EXPECT_EQ(
      texts(),
      (std::vector<std::string>{
          R"({"t":"file_result","admin":true,"body":{"type":"result","id":4,"ok":false,"code":"admin_off","message":"This session does not allow files in admin locations."}})",
      }));
  EXPECT_EQ(h->Caps(), R"({"t":"data_caps","v":1,"typing":true,"fileOps":[],"maxFileBytes":4294967296})");
}

TEST_F(HandlerTest, ClipboardUploadInPieces) {
  auto h = make();
  // A piece may end inside a character: é is split across the two.
  const std::string text = "caf\xC3\xA9 <b>";
  h->Handle(kTech, put(3, 0, 2, text.substr(0, 4)));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(clip->writes, 0);
  h->Handle(kTech, put(3, 1, 2, text.substr(4)));
  EXPECT_EQ(clip->text, text);
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"clip_ok","id":3,"bytes":9})"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Kind, "clipboard");
  EXPECT_EQ(reports[0].Direction, "to_device");
  EXPECT_EQ(reports[0].Bytes, 9);
  EXPECT_EQ(reports[0].By, kTech);
}

TEST_F(HandlerTest, ClipboardUploadRefusals) {
  constexpr std::string_view kOrder = "The clipboard text arrived out of order. Try again.";
  constexpr std::string_view kFit = "The clipboard text arrived in pieces that do not fit together.";
  auto h = make();
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {{put(0, 0, 1, "a")}, {refused(0, "invalid_request", kFit)}},
      {{put(1, 0, 33, "a")}, {refused(1, "invalid_request", kFit)}},
      {{put(1, 1, 1, "a")}, {refused(1, "invalid_request", kFit)}},
      {{R"({"t":"clip_put","id":1,"part":0,"parts":1,"data":"YQ"})"},
       {refused(1, "invalid_request", "A piece of the clipboard text is not valid.")}},
      {{put(1, 0, 1, std::string(32769, 'a'))},
       {refused(1, "invalid_request", "A piece of the clipboard text is not valid.")}},
      // Another id or count drops the assembly, so the right piece that follows is out of order too.
      {{put(1, 0, 2, "a"), put(2, 1, 2, "b"), put(1, 1, 2, "b")},
       {refused(2, "invalid_request", kOrder), refused(1, "invalid_request", kOrder)}},
      {{put(1, 0, 2, "a"), put(1, 1, 3, "b")}, {refused(1, "invalid_request", kOrder)}},
      {{put(1, 1, 2, "b")}, {refused(1, "invalid_request", kOrder)}},
      {{put(1, 0, 1, std::string("a\0b", 3))}, {refused(1, "invalid_request", "Only text can be pasted.")}},
      {{put(1, 0, 1, "\xC3")}, {refused(1, "invalid_request", "Only text can be pasted.")}},
  };
  for (const auto& c : cases) {
    for (const auto& p : c.pieces) h->Handle(kTech, p);
    EXPECT_EQ(texts(), c.want) << c.pieces[0];
  }
  EXPECT_EQ(clip->writes, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(HandlerTest, ClipboardUploadRestartsAndLimits) {
  auto h = make();
  // A second part 0 from the same sender starts again.
  h->Handle(kTech, put(1, 0, 2, "old"));
  h->Handle(kTech, put(2, 0, 2, "new "));
  h->Handle(kTech, put(2, 1, 2, "text"));
  EXPECT_EQ(clip->text, "new text");
  texts();

  // Exactly 1 MiB is set. One byte more cannot arrive: 32 pieces of at most 32 KiB
  // hold 1 MiB. A longer piece is refused before it reaches the assembly, which
  // the right piece then completes.
  const std::string piece(32768, 'x');
  for (int i = 0; i < 32; ++i) h->Handle(kTech, put(5, i, 32, piece));
  EXPECT_EQ(clip->text.size(), 1048576u);
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"clip_ok","id":5,"bytes":1048576})"});
  for (int i = 0; i < 31; ++i) h->Handle(kTech, put(6, i, 32, piece));
  h->Handle(kTech, put(6, 31, 32, piece + "y"));
  h->Handle(kTech, put(6, 31, 32, "y"));
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         refused(6, "invalid_request", "A piece of the clipboard text is not valid."),
                         R"({"t":"clip_ok","id":6,"bytes":1015809})",
                     }));
  for (int i = 0; i < 31; ++i) h->Handle(kTech, put(7, i, 32, piece));
  h->Handle(kTech, put(7, 31, 32, std::string(32768, 'y')));
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"clip_ok","id":7,"bytes":1048576})"});
  // Two senders assemble side by side.
  h->Handle(kTech, put(9, 0, 2, "a"));
  holder = "operator:t2";
  h->Handle("operator:t2", put(9, 0, 2, "x"));
  h->Handle("operator:t2", put(9, 1, 2, "y"));
  EXPECT_EQ(clip->text, "xy");
}

TEST_F(HandlerTest, AViewerThatLeavesDropsItsUnfinishedUpload) {
  auto h = make();
  h->Handle(kTech, put(4, 0, 2, "half "));
  holder = "operator:t2";
  h->Handle("operator:t2", put(1, 0, 2, "other"));
  holder = std::string(kTech);
  EXPECT_TRUE(h->Uploading(kTech));
  h->ViewerGone(kTech);
  EXPECT_FALSE(h->Uploading(kTech));
  EXPECT_TRUE(h->Uploading("operator:t2"));
  // The rest of the old upload finds nothing to continue.
  h->Handle(kTech, put(4, 1, 2, "done"));
  EXPECT_EQ(texts(), std::vector<std::string>{
                         refused(4, "invalid_request", "The clipboard text arrived out of order. Try again.")});
  EXPECT_EQ(clip->writes, 0);
  h->ViewerGone("operator:nobody");
}

TEST_F(HandlerTest, ClipboardSetFailure) {
  clip->writeErr = base::NewError("OpenClipboard: busy");
  auto h = make();
  h->Handle(kTech, put(2, 0, 1, "hi"));
  EXPECT_EQ(texts(),
            std::vector<std::string>{refused(2, "clipboard_failed",
                                             "The clipboard on this computer could not be set: OpenClipboard: busy")});
  EXPECT_TRUE(reports.empty());
}

TEST_F(HandlerTest, ClipboardDownload) {
  auto h = make();
  clip->text = "";
  h->Handle(kTech, R"({"t":"clip_get","id":4})");
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"clip_part","id":4,"part":0,"parts":1,"data":""})"});
  EXPECT_TRUE(reports.empty());

  // Just under 1 MiB of three-byte characters: 33 pieces, none starting inside one.
  std::string big;
  while (big.size() + 3 <= 1048575) big += "\xE2\x82\xAC";
  clip->text = big;
  h->Handle(kTech, R"({"t":"clip_get","id":5})");
  auto out = texts();
  ASSERT_EQ(out.size(), 33u);
  std::string back;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto v = contract::ParseStrictJSON(out[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("part")->Text(), std::to_string(i));
    EXPECT_EQ(v->Find("parts")->Text(), "33");
    auto piece = base::DecodeBase64(v->Find("data")->Text());
    ASSERT_TRUE(piece);
    ASSERT_FALSE(piece->empty());
    EXPECT_NE(static_cast<unsigned char>((*piece)[0]) & 0xC0, 0x80) << i;
    EXPECT_LE(piece->size(), 32768u);
    back += *piece;
  }
  EXPECT_EQ(back, big);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Direction, "from_device");
  EXPECT_EQ(reports[0].Bytes, std::int64_t(big.size()));

  clip->text = std::string(1048577, 'a');
  h->Handle(kTech, R"({"t":"clip_get","id":6})");
  clip->readErr = base::NewError("no access");
  h->Handle(kTech, R"({"t":"clip_get","id":7})");
  h->Handle(kTech, R"({"t":"clip_get"})");
  EXPECT_EQ(texts(),
            (std::vector<std::string>{
                refused(6, "too_large", "The text on this computer's clipboard is over 1 MB, so it was not sent."),
                refused(7, "clipboard_failed", "The clipboard on this computer could not be read: no access"),
                refused(0, "invalid_request", "The request has no id."),
            }));
}

// A piece that did not go ends the clipboard's sending: the rest would never
// make a whole text, and nothing was sent to report.
TEST_F(HandlerTest, AClipboardPieceThatDidNotGoEndsItsSending) {
  auto h = make();
  clip->text = std::string(100000, 'c');  // four pieces
  lose = [](std::string_view t) { return t.find(R"("part":1,)") != std::string_view::npos; };
  h->Handle(kTech, R"({"t":"clip_get","id":4})");
  const std::vector<std::string> out = texts();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with(R"({"t":"clip_part","id":4,"part":0,"parts":4,)")) << out[0];
  EXPECT_TRUE(reports.empty());
  lose = nullptr;
  h->Handle(kTech, R"({"t":"clip_get","id":5})");
  EXPECT_EQ(texts().size(), 4u);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(HandlerTest, TechnicianTyping) {
  auto h = make();
  const auto typing = [&](std::string_view from, std::string_view raw) { EXPECT_TRUE(h->Handle(from, raw)); };
  typing(kTech, R"({"t":"typing","on":true})");
  typing(kTech, R"({"t":"typing","on":false})");
  clock->Advance(900ms);
  typing(kTech, R"({"t":"typing","on":true})");   // within 1 s of the last on
  typing(kTech, R"({"t":"typing","on":false})");  // already off
  clock->Advance(100ms);
  typing(kTech, R"({"t":"typing","on":true})");
  // Ignored: the AI, no "on", a member too many, not a technician.
  typing("ai_worker:a", R"({"t":"typing","on":true})");
  typing("operator:t2", R"({"t":"typing"})");
  typing("operator:t2", R"({"t":"typing","on":true,"id":1})");
  typing("viewer:x", R"({"t":"typing","on":true})");
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{
                       {std::string(kTech), true}, {std::string(kTech), false}, {std::string(kTech), true}}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(HandlerTest, PersonTypingGoesToTheLatestWatchers) {
  auto h = make();
  h->PersonTyping(true);  // nobody watches yet
  for (int i = 0; i < 17; ++i) h->Handle("operator:w" + std::to_string(i), R"({"t":"chat_watch"})");
  h->Handle("operator:w1", R"({"t":"chat_watch"})");  // moves to the end
  h->Handle("ai_worker:a", R"({"t":"chat_watch"})");
  h->PersonTyping(true);
  std::vector<std::string> to;
  for (auto& s : sent) {
    to.push_back(s.to);
    EXPECT_EQ(s.text, R"({"t":"typing","from":"user","on":true})");
  }
  std::vector<std::string> want;
  for (int i = 2; i < 17; ++i) want.push_back("operator:w" + std::to_string(i));
  want.push_back("operator:w1");
  EXPECT_EQ(to, want);
  sent.clear();

  // The person's on, off, on within a second all go out; a repeated on within 2 s does not.
  h->PersonTyping(false);
  h->PersonTyping(true);
  clock->Advance(1s);
  h->PersonTyping(true);
  clock->Advance(1s);
  h->PersonTyping(true);
  std::vector<std::string> ons;
  for (auto& s : sent) {
    if (s.to == "operator:w1") ons.push_back(s.text);
  }
  EXPECT_EQ(ons, (std::vector<std::string>{R"({"t":"typing","from":"user","on":false})",
                                           R"({"t":"typing","from":"user","on":true})",
                                           R"({"t":"typing","from":"user","on":true})"}));
}

TEST_F(HandlerTest, ChatOffRelaysNothing) {
  Config cfg = config();
  cfg.Modes.Chat = false;
  auto h = Handler::New(std::move(cfg));
  h->Handle(kTech, R"({"t":"chat_watch"})");
  h->Handle(kTech, R"({"t":"typing","on":true})");
  h->PersonTyping(true);
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(h->Caps(), R"({"t":"data_caps","v":1,"typing":false,"fileOps":[],"maxFileBytes":0})");
}

TEST_F(HandlerTest, AfterClose) {
  auto h = make();
  h->Handle(kTech, R"({"t":"chat_watch"})");
  h->Handle(kTech, put(1, 0, 2, "a"));
  h->Close();
  h->Close();
  h->Handle(kTech, put(1, 1, 2, "b"));
  h->Handle(kTech, R"({"t":"clip_get","id":2})");
  h->Handle(kTech, R"({"t":"file","req":{"id":9}})");
  h->Handle(kTech, R"({"t":"typing","on":true})");
  h->PersonTyping(true);
  EXPECT_EQ(
      texts(),
      (std::vector<std::string>{
          refused(1, "ended", "The session has ended."),
          refused(2, "ended", "The session has ended."),
          R"({"t":"file_result","admin":false,"body":{"type":"result","id":9,"ok":false,"code":"ended","message":"The session has ended."}})",
      }));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(clip->writes, 0);
}

TEST(Modes, MaxFile) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 4294967296},          {-1, 4294967296},         {1, 1},
      {4294967295, 4294967295}, {4294967296, 4294967296}, {5000000000, 4294967296}};
  for (auto [in, want] : cases) EXPECT_EQ(Modes{.MaxFileBytes = in}.maxFile(), want) << in;
}

}  // namespace
}  // namespace fernlight::sessiondata
