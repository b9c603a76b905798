#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/fake_clock.h"
#include "internal/base/sha256.h"
#include "internal/base/thread.h"
#include "internal/contract/json.h"
#include "internal/remotetools/files/fake_file_system.h"
#include "internal/remotetools/protocol/session.h"
#include "internal/sessiondata/handler.h"

namespace fernlight::sessiondata {
namespace {

using contract::Value;
constexpr std::string_view kTechnician = "operator:t1";

std::string sha(std::string_view bytes) {
  base::Sha256 h;
  EXPECT_FALSE(h.Add(bytes));
  return h.Hex();
}

class FileGateTest : public ::testing::Test {
 protected:
  FileGateTest() {
    fake->AddDir("C:\\Users");
    fake->AddDir("C:\\Users\\bob");
    auto host = std::make_shared<remotetools::Host>();
    host->Files = fake;
    host->Areas = {remotetools::NewFileArea};
    host->Clock = clock;
    host->Reaper = reaper;
    userHost = host;
  }
  // Every session a test made has ended, on whichever thread it was let go of,
  // and its threads are joined.
  ~FileGateTest() override { reaper->Join(); }
  Config config() {
    Config c;
    c.Modes.Files = true;
    c.Modes.NoFileChanges = true;
    c.Allows = [](std::string_view) { return base::Error(); };
    c.UserFiles = userHost;
    c.Send = [this](std::string_view to, std::string_view text) -> base::Error {
      std::lock_guard lock(mu);
      if (lose && lose(text)) {
        lost.emplace_back(text);
        cv.notify_all();
        return base::NewError("link backed up");
      }
      sent.push_back({std::string(to), std::string(text)});
      cv.notify_all();
      return {};
    };
    c.Report = [this](const Activity& a) {
      std::lock_guard lock(mu);
      reports.push_back(a);
      cv.notify_all();
    };
    c.Clock = clock;
    return c;
  }
  // Sends one file request and returns the body of the one reply it gets.
  Value call(Handler& h, std::string_view req, std::string_view from = kTechnician, bool admin = false) {
    std::size_t before = count();
    h.Handle(from, std::string(R"({"t":"file","admin":)") + (admin ? "true" : "false") + R"(,"req":)" +
                       std::string(req) + "}");
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sent.size() > before; })) << req;
    if (sent.size() <= before) return {};
    auto v = contract::ParseStrictJSON(sent[before].text);
    EXPECT_TRUE(v);
    EXPECT_EQ(v->Find("t")->Text(), "file_result");
    return *v->Find("body");
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  // The reports once there are n: a download's comes after its last reply went.
  std::vector<Activity> reportsWhen(std::size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reports.size() >= n; }));
    return reports;
  }
  static std::string code(const Value& body) {
    const Value* c = body.Find("code");
    return c ? c->Text() : "";
  }
  static std::string message(const Value& body) {
    const Value* c = body.Find("message");
    return c ? c->Text() : "";
  }
  static const Value& data(const Value& body) { return *body.Find("data"); }
  static std::int64_t num(const Value& obj, std::string_view key) { return std::stoll(obj.Find(key)->Text()); }

  std::shared_ptr<remotetools::FakeFileSystem> fake = std::make_shared<remotetools::FakeFileSystem>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<base::Reaper> reaper = std::make_shared<base::Reaper>();
  std::shared_ptr<const remotetools::Host> userHost;
  struct sentText {
    std::string to, text;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sentText> sent;
  // A text it is true for does not go (called under mu); those are kept in lost.
  std::function<bool(std::string_view text)> lose;
  std::vector<std::string> lost;
  std::vector<Activity> reports;
};

TEST_F(FileGateTest, RulesInOrderWithTheirReasons) {
  struct tc {
    std::string name;
    std::function<void(Modes&)> modes;
    std::string req, code, message;
  };
  const std::string upload =
      R"({"op":"upload_open","id":3,"folder":"C:\\Users\\bob","name":"a","size":11,"overwrite":false})";
  const tc cases[] = {
      {"upload with no uploads, before its size",
       [](Modes& m) {
         m.NoUpload = true;
         m.MaxFileBytes = 10;
       },
       upload, "file_upload_not_allowed", "This customer does not allow technicians to send files to its computers."},
      {"new folder with no uploads", [](Modes& m) { m.NoUpload = true; },
       R"({"op":"mkdir","id":3,"folder":"C:\\Users\\bob","name":"x","confirm":true})", "file_upload_not_allowed",
       "This customer does not allow technicians to send files to its computers or make folders on them."},
      {"download with no downloads", [](Modes& m) { m.NoDownload = true; },
       R"({"op":"download_open","id":3,"path":"C:\\x"})", "file_download_not_allowed",
       "This customer does not allow technicians to take files from its computers."},
      {"upload over the customer's limit", [](Modes& m) { m.MaxFileBytes = 10; }, upload, "too_large",
       "This customer allows files of at most 10 bytes."},
      {"upload over 4 GB", [](Modes&) {},
       R"({"op":"upload_open","id":3,"folder":"C:\\Users\\bob","name":"a","size":4294967297,"overwrite":false})",
       "too_large", "Files over 4 GB cannot be moved in a screen session."},
      {"rename with no uploads",
       [](Modes& m) {
         m.NoUpload = true;
         m.NoFileChanges = false;
       },
       R"({"op":"rename","id":3,"path":"C:\\x","newName":"y","confirm":true})", "file_change_not_allowed",
       "This customer does not allow technicians to change files on its computers."},
      {"delete while changes are off", [](Modes& m) { m.NoUpload = true; },
       R"({"op":"delete","id":3,"path":"C:\\x","confirm":true})", "not_allowed",
       "That is not something the session's file panel can do."},
      {"an operation of the administration tools", [](Modes&) {}, R"({"op":"processes","id":3})", "not_allowed",
       "That is not something the session's file panel can do."},
      {"a registry operation", [](Modes&) {}, R"({"op":"reg_hives","id":3})", "not_allowed",
       "That is not something the session's file panel can do."},
  };
  for (const auto& c : cases) {
    Config cfg = config();
    c.modes(cfg.Modes);
    auto h = Handler::New(std::move(cfg));
    const Value body = call(*h, c.req);
    EXPECT_EQ(code(body), c.code) << c.name;
    EXPECT_EQ(message(body), c.message) << c.name;
    EXPECT_EQ(num(body, "id"), 3) << c.name;
  }
  EXPECT_TRUE(fake->TempFiles().empty());
}

TEST_F(FileGateTest, UploadAtExactlyTheLimitPasses) {
  Config cfg = config();
  cfg.Modes.MaxFileBytes = 10;
  auto h = Handler::New(std::move(cfg));
  const Value body =
      call(*h, R"({"op":"upload_open","id":3,"folder":"C:\\Users\\bob","name":"a","size":10,"overwrite":false})");
  EXPECT_TRUE(body.Find("ok")->Bool());
}

TEST_F(FileGateTest, BadRequestsAndMissingHosts) {
  auto h = Handler::New(config());
  Value body = call(*h, R"("just text")");
  EXPECT_EQ(contract::Write(body),
            R"({"type":"refused","code":"invalid_request","message":"The file request is not valid."})");
  body = call(*h, R"({"op":"drives","id":"1"})");
  EXPECT_EQ(code(body), "invalid_request");
  // A refusal without an id gets no answer.
  const std::size_t before = count();
  h->Handle(kTechnician, R"({"t":"file","req":{"op":"processes"}})");
  EXPECT_EQ(count(), before);

  Config cfg = config();
  cfg.UserFiles = nullptr;
  cfg.Modes.FilesAdmin = true;
  auto none = Handler::New(std::move(cfg));
  body = call(*none, R"({"op":"drives","id":2})");
  EXPECT_EQ(code(body), "unavailable");
  EXPECT_EQ(message(body),
            "Files are not moved in screen sessions on this computer in this release: only on Windows and macOS.");
  body = call(*none, R"({"op":"drives","id":2})", kTechnician, true);
  EXPECT_EQ(message(body),
            "Admin locations need the agent's capture helper (Windows, agent 0.1.43 or later), and it is not running "
            "in this session.");
}

// The gate hands a request on as it read it with its message: the session
// refuses it as it refuses the request's own text.
TEST_F(FileGateTest, RequestsHandedOnAreRefusedAsTheirText) {
  std::mutex replyMu;
  std::condition_variable replyCV;
  std::optional<Value> reply;
  remotetools::Host host = *userHost;
  host.ChunkBytes = 32768;
  host.MaxBody = 49152;
  auto direct = host.NewSession([&](const Value& v, std::uint64_t) -> base::Error {
    std::lock_guard lock(replyMu);
    reply = v;
    replyCV.notify_all();
    return {};
  });
  const auto directly = [&](std::string_view req) {
    {
      std::lock_guard lock(replyMu);
      reply.reset();
    }
    direct->Handle(req, false);
    std::unique_lock lock(replyMu);
    EXPECT_TRUE(replyCV.wait_for(lock, std::chrono::seconds(60), [&] { return reply.has_value(); })) << req;
    return reply.value_or(Value());
  };
  auto h = Handler::New(config());
  for (std::string_view req : {
           R"({"op":"drives","id":0})",
           R"({"op":"drives","id":7,"path":"x"})",
           R"({"op":"drives","id":7,"ID":8})",
           R"({"op":"list_dir","id":3})",
           R"({"op":"upload_chunk","id":4,"transferId":9,"offset":0,"data":5})",
           R"({"op":"upload_chunk","id":4,"transferId":9,"offset":0,"data":"A=A="})",
           R"({"op":"download_chunk","id":5,"transferId":0,"offset":0})",
           R"({"op":"download_chunk","id":6,"transferId":3,"offset":-1})",
       }) {
    const Value want = directly(req);
    ASSERT_FALSE(want.IsNull()) << req;
    EXPECT_EQ(contract::Write(call(*h, req), {.sorted_keys = true}), contract::Write(want, {.sorted_keys = true}))
        << req;
  }
}

TEST_F(FileGateTest, Places) {
  auto h = Handler::New(config());
  EXPECT_EQ(contract::Write(call(*h, R"({"op":"places","id":0})")),
            R"({"type":"result","id":0,"ok":true,"data":{"places":[]}})");
  Config cfg = config();
  cfg.Places = [] { return std::vector<Place>{{"Desktop", "C:\\Users\\bob\\Desktop"}}; };
  h = Handler::New(std::move(cfg));
  EXPECT_EQ(
      contract::Write(call(*h, R"({"op":"places","id":5})")),
      R"({"type":"result","id":5,"ok":true,"data":{"places":[{"name":"Desktop","path":"C:\\Users\\bob\\Desktop"}]}})");
}

TEST_F(FileGateTest, DownloadReportsItsActivity) {
  const std::string content(70000, 'd');
  fake->AddFile("C:\\Users\\bob\\report.pdf", content);
  auto h = Handler::New(config());
  Value body = call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\report.pdf"})");
  ASSERT_TRUE(body.Find("ok")->Bool());
  std::string got;
  for (int i = 0; i < 3; ++i) {
    body = call(*h, R"({"op":"download_chunk","id":2,"transferId":1,"offset":)" + std::to_string(got.size()) + "}");
    got += *base::DecodeBase64(data(body).Find("data")->Text());
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(data(body).Find("sha256")->Text(), sha(content));
  const std::vector<Activity> reports = reportsWhen(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Kind, "file");
  EXPECT_EQ(reports[0].Direction, "from_device");
  EXPECT_EQ(reports[0].Bytes, 70000);
  EXPECT_EQ(reports[0].Name, "report.pdf");
  EXPECT_EQ(reports[0].By, kTechnician);
}

// Every chunk's text is the reply as the file panel always wrote it (members in
// this order, the bytes in base64), whatever the file's length against the
// chunk's, the end chunk with the digest and the size; a read that fails
// part-way through the file gets the plain failure reply, and the download is gone.
TEST_F(FileGateTest, DownloadChunkTextsAreTheRepliesAsWritten) {
  struct Case {
    std::int64_t size;
    std::int64_t readFailsAt;  // -1: none
  };
  const Case cases[] = {{0, -1}, {1, -1}, {2, -1}, {32768, -1}, {32769, -1}, {70001, -1}, {70001, 32768 + 100}};
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", read fails at " + std::to_string(c.readFailsAt));
    std::string content(static_cast<std::size_t>(c.size), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + file) % 256);
    const std::string path = "C:\\Users\\bob\\f" + std::to_string(++file);
    fake->AddFile(path, content);
    fake->ReadFailsAt = c.readFailsAt;
    auto h = Handler::New(config());
    Value open = call(*h, R"({"op":"download_open","id":1,"path":)" + contract::Write(Value(path)) + "}");
    ASSERT_TRUE(open.Find("ok")->Bool()) << contract::Write(open);
    const std::int64_t id = num(data(open), "transferId");
    std::int64_t offset = 0;
    for (bool eof = false; !eof;) {
      const std::size_t before = count();
      const Value body = call(*h, R"({"op":"download_chunk","id":2,"transferId":)" + std::to_string(id) +
                                      R"(,"offset":)" + std::to_string(offset) + "}");
      const std::string text = [&] {
        std::lock_guard lock(mu);
        return sent.at(before).text;
      }();
      Value want;
      if (c.readFailsAt >= 0 && offset + 32768 > c.readFailsAt) {
        ASSERT_FALSE(body.Find("ok")->Bool());
        want = remotetools::FailReply(2, code(body), message(body));
        EXPECT_EQ(code(call(*h, R"({"op":"download_chunk","id":3,"transferId":)" + std::to_string(id) +
                                    R"(,"offset":)" + std::to_string(offset) + "}")),
                  "no_such_transfer");
        eof = true;
      } else {
        const std::int64_t n = std::min<std::int64_t>(32768, c.size - offset);
        eof = offset + n >= c.size;
        Value d = Value::Object();
        d.Add("data", base::EncodeBase64(std::string_view(content).substr(offset, n)));
        d.Add("eof", eof);
        d.Add("offset", offset);
        if (eof) {
          d.Add("sha256", sha(content));
          d.Add("size", c.size);
        }
        want = Value::Object({{"type", "result"}, {"id", 2}, {"ok", true}});
        want.Add("data", std::move(d));
        offset += n;
      }
      EXPECT_EQ(text, R"({"t":"file_result","admin":false,"body":)" + contract::Write(want) + "}");
    }
  }
}

// A reply that did not go reaches the remote-tools session: the download stays
// where it was, the same offset asked for again gets the same chunk, and the
// download is reported once, when its last chunk went.
TEST_F(FileGateTest, ADownloadCarriesOnAfterRepliesThatDidNotGo) {
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  fake->AddFile("C:\\Users\\bob\\report.pdf", content);
  auto h = Handler::New(config());
  ASSERT_TRUE(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\report.pdf"})").Find("ok")->Bool());
  {
    std::lock_guard lock(mu);
    lose = [losing =
                std::set<std::string>{R"("offset":32768})", R"("offset":98304,"sha256")"}](std::string_view t) mutable {
      for (auto it = losing.begin(); it != losing.end(); ++it) {
        if (t.find(*it) == std::string_view::npos) continue;
        losing.erase(it);
        return true;
      }
      return false;
    };
  }
  // The body of the reply, or none when it was lost.
  const auto ask = [&](std::int64_t offset) -> std::optional<Value> {
    std::size_t before = 0, lostBefore = 0;
    {
      std::lock_guard lock(mu);
      before = sent.size();
      lostBefore = lost.size();
    }
    h->Handle(kTechnician, R"({"t":"file","req":{"op":"download_chunk","id":2,"transferId":1,"offset":)" +
                         std::to_string(offset) + "}}");
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return sent.size() > before || lost.size() > lostBefore; }));
    if (sent.size() <= before) return std::nullopt;
    return *contract::ParseStrictJSON(sent[before].text)->Find("body");
  };
  std::string got;
  std::string digest;
  int asked = 0;
  while (digest.empty() && asked < 10) {
    ++asked;
    const std::optional<Value> body = ask(std::int64_t(got.size()));
    if (!body) continue;
    ASSERT_TRUE(body->Find("ok")->Bool()) << contract::Write(*body);
    got += *base::DecodeBase64(data(*body).Find("data")->Text());
    if (data(*body).Find("eof")->Bool()) digest = data(*body).Find("sha256")->Text();
  }
  EXPECT_EQ(asked, 6);
  EXPECT_EQ(got, content);
  EXPECT_EQ(digest, sha(content));
  const std::vector<Activity> done = reportsWhen(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Name, "report.pdf");
  EXPECT_EQ(done[0].Bytes, 100000);
  // A step after the last one: whatever that one did is done.
  EXPECT_EQ(code(call(*h, R"({"op":"download_chunk","id":3,"transferId":1,"offset":100000})")), "no_such_transfer");
  EXPECT_EQ(reportsWhen(1).size(), 1u);
  EXPECT_EQ(fake->OpenFiles(), 0);
}

// An open whose reply did not go is closed by the remote-tools session, and the
// gate forgets its transfer too; one whose reply went is known until it ends.
TEST_F(FileGateTest, AnOpenWhoseReplyDidNotGoLeavesNoTransfer) {
  struct tc {
    std::string name, open, after;
  };
  const tc cases[] = {
      {"download", R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})",
       R"({"op":"download_resume","id":2,"transferId":1,"offset":0})"},
      {"upload", R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"u","size":5,"overwrite":false})",
       R"({"op":"upload_position","id":2,"transferId":1})"},
  };
  fake->AddFile("C:\\Users\\bob\\f", std::string(40000, 'f'));
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Handler::New(config());
    {
      std::lock_guard lock(mu);
      lose = [first = true](std::string_view) mutable { return std::exchange(first, false); };
    }
    h->Handle(kTechnician, R"({"t":"file","req":)" + c.open + "}");
    // The next step's answer comes after the open's reply failed, on the same
    // worker; neither step forgets a transfer itself.
    EXPECT_EQ(code(call(*h, c.after)), "no_such_transfer");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(lost.size(), 1u);
      lost.clear();
    }
    EXPECT_EQ(h->OpenTransfers(), 0u);
    ASSERT_TRUE(call(*h, c.open).Find("ok")->Bool());
    EXPECT_EQ(h->OpenTransfers(), 1u);
    h->Close();
  }
}

TEST_F(FileGateTest, DownloadOverTheLimitIsClosedAgain) {
  fake->AddFile("C:\\Users\\bob\\big", std::string(11, 'x'));
  Config cfg = config();
  cfg.Modes.MaxFileBytes = 10;
  auto h = Handler::New(std::move(cfg));
  Value body = call(*h, R"({"op":"download_open","id":7,"path":"C:\\Users\\bob\\big"})");
  EXPECT_EQ(
      contract::Write(body),
      R"({"type":"result","id":7,"ok":false,"code":"too_large","message":"This customer allows files of at most 10 bytes."})");
  EXPECT_EQ(fake->OpenFiles(), 0);
  body = call(*h, R"({"op":"download_chunk","id":8,"transferId":1,"offset":0})");
  EXPECT_EQ(code(body), "no_such_transfer");
  EXPECT_TRUE(reports.empty());
}

TEST_F(FileGateTest, ReusedRequestIdsKeepTheLimitAndTheReports) {
  fake->AddFile("C:\\Users\\bob\\big", std::string(11, 'x'));
  fake->AddFile("C:\\Users\\bob\\small", "abc");
  Config cfg = config();
  cfg.Modes.MaxFileBytes = 10;
  auto h = Handler::New(std::move(cfg));
  // Two data channels of one viewer, both using id 5 for everything (fewer
  // listings than the session lets wait).
  std::atomic<int> refusedBig{0}, smallDone{0};
  const auto big = [&] {
    for (int i = 0; i < 20; ++i) {
      h->Handle(kTechnician, R"({"t":"file","req":{"op":"download_open","id":5,"path":"C:\\Users\\bob\\big"}})");
    }
  };
  const auto small = [&] {
    for (int i = 0; i < 20; ++i) {
      h->Handle(kTechnician, R"({"t":"file","req":{"op":"list_dir","id":5,"path":"C:\\Users\\bob"}})");
    }
  };
  std::thread a(big), b(small);
  a.join();
  b.join();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sent.size() >= 40; }));
    for (const auto& s : sent) {
      auto v = contract::ParseStrictJSON(s.text);
      const Value& body = *v->Find("body");
      if (code(body) == "too_large") ++refusedBig;
      if (body.Find("ok")->Bool()) {
        ASSERT_NE(data(body).Find("entries"), nullptr) << s.text;  // never a download of the big file
        ++smallDone;
      }
    }
  }
  EXPECT_EQ(refusedBig, 20);
  EXPECT_EQ(smallDone, 20);
  EXPECT_EQ(fake->OpenFiles(), 0);
}

TEST_F(FileGateTest, UploadWithPositionAndReport) {
  auto h = Handler::New(config());
  const std::string content = "hello, technician";
  Value body = call(*h, R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"note.txt","size":)" +
                            std::to_string(content.size()) + R"(,"overwrite":false})");
  ASSERT_TRUE(body.Find("ok")->Bool());
  const std::int64_t id = num(data(body), "transferId");
  body = call(*h, R"({"op":"upload_chunk","id":2,"transferId":1,"offset":0,"data":")" +
                      base::EncodeBase64(content.substr(0, 5)) + R"("})");
  ASSERT_TRUE(body.Find("ok")->Bool());
  // The page lost its channel: where does the upload stand?
  body = call(*h, R"({"op":"upload_position","id":3,"transferId":1})");
  EXPECT_EQ(contract::Write(body), R"({"type":"result","id":3,"ok":true,"data":{"received":5}})");
  body = call(*h, R"({"op":"upload_chunk","id":4,"transferId":1,"offset":5,"data":")" +
                      base::EncodeBase64(content.substr(5)) + R"("})");
  body = call(*h, R"({"op":"upload_finish","id":5,"transferId":)" + std::to_string(id) + R"(,"sha256":")" +
                      sha(content) + R"("})");
  ASSERT_TRUE(body.Find("ok")->Bool()) << contract::Write(body);
  EXPECT_EQ(fake->Content("C:\\Users\\bob\\note.txt"), content);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Direction, "to_device");
  EXPECT_EQ(reports[0].Name, "note.txt");
  EXPECT_EQ(reports[0].Bytes, std::int64_t(content.size()));
  body = call(*h, R"({"op":"upload_position","id":6,"transferId":1})");
  EXPECT_EQ(
      contract::Write(body),
      R"({"type":"result","id":6,"ok":false,"code":"no_such_transfer","message":"That upload is not open any more. Send the file again."})");
  const std::size_t before = count();
  h->Handle(kTechnician, R"({"t":"file","req":{"op":"upload_position","transferId":1}})");
  EXPECT_EQ(count(), before);
}

TEST_F(FileGateTest, DownloadResume) {
  fake->AddFile("C:\\Users\\bob\\f", std::string(40000, 'f'));
  auto h = Handler::New(config());
  call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})");
  call(*h, R"({"op":"download_chunk","id":2,"transferId":1,"offset":0})");
  Value body = call(*h, R"({"op":"download_resume","id":3,"transferId":1,"offset":100})");
  EXPECT_EQ(contract::Write(body), R"({"type":"result","id":3,"ok":true,"data":{"offset":100}})");
  body = call(*h, R"({"op":"download_resume","id":4,"transferId":1,"offset":50000})");
  EXPECT_EQ(code(body), "out_of_order");
  body = call(*h, R"({"op":"download_resume","id":4,"transferId":9,"offset":0})");
  EXPECT_EQ(code(body), "no_such_transfer");
}

TEST_F(FileGateTest, SessionsPerViewerAndCloseEndsThem) {
  fake->AddFile("C:\\Users\\bob\\f", "x");
  auto h = Handler::New(config());
  EXPECT_EQ(num(data(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})")), "transferId"), 1);
  EXPECT_EQ(num(data(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})")), "transferId"), 2);
  EXPECT_EQ(
      num(data(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})", "operator:t2")), "transferId"),
      1);
  call(*h, R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"u","size":4,"overwrite":false})");
  EXPECT_EQ(fake->TempFiles().size(), 1u);
  h->Close();
  EXPECT_EQ(fake->OpenFiles(), 0);
  EXPECT_TRUE(fake->TempFiles().empty());
  const Value body = call(*h, R"({"op":"drives","id":9})");
  EXPECT_EQ(code(body), "ended");
}

// Waits until done holds, for what no event tells (a thread's end); the bound
// is only against a hang.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds whoever enters until opened, and tells when someone is inside.
struct gateLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, open = false;
  // False when nobody opened it within the bound (against a hang only).
  bool enter(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    return cv.wait_for(lock, bound, [&] { return open; });
  }
  bool waitInside() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; });
  }
  bool isInside() {
    std::lock_guard lock(mu);
    return inside && !open;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

std::string fileText(std::string_view req) { return R"({"t":"file","admin":false,"req":)" + std::string(req) + "}"; }

TEST_F(FileGateTest, TheHandlerGoesWhileASlowOperationRunsPastClose) {
  gateLatch disk;
  fake->OnDrives = [&] { (void)disk.enter(); };
  auto h = Handler::New(config());
  std::weak_ptr<Handler> weak = h;
  h->Handle(kTechnician, fileText(R"({"op":"drives","id":1})"));
  ASSERT_TRUE(disk.waitInside());
  // A drive that does not answer: Close gives up after its 10 s.
  std::thread closer([&] { h->Close(); });
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(std::chrono::seconds(10));
  closer.join();
  // The media lets go of the handler, which leaves the worker to its reaper;
  // the worker's late reply finds nothing of it.
  std::thread letGo([&] { h.reset(); });
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  disk.release();
  letGo.join();
  // Joined before the disk it was held in goes with this scope.
  reaper->Join();
  EXPECT_EQ(count(), 0u);
}

TEST_F(FileGateTest, AWorkersReplyLetsGoOfTheHandlersLastHold) {
  // As the media does when the driver lets go of it while a worker's reply
  // passes through: the reply's own hold is the last.
  const int before = base::RunningThreads();
  gateLatch disk;
  fake->OnDrives = [&] { (void)disk.enter(); };
  Config cfg = config();
  auto holder = std::make_shared<std::shared_ptr<Handler>>();
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;
  cfg.Send = [holder, &mu, &cv, &gone](std::string_view, std::string_view) {
    std::shared_ptr<Handler> last = std::move(*holder);
    last.reset();
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
    return base::Error();
  };
  *holder = Handler::New(std::move(cfg));
  (*holder)->Handle(kTechnician, fileText(R"({"op":"drives","id":1})"));
  disk.release();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return gone; }));
  }
  EXPECT_TRUE(eventually([&] { return base::RunningThreads() == before; }));
}

TEST_F(FileGateTest, TheTechnicianIsAnsweredWhileItsDownloadResumesOnASlowDisk) {
  constexpr std::int64_t kSize = 4 << 20, kChunk = 32768, kBack = 1 << 20;
  fake->AddBigFile("C:\\Users\\bob\\big", kSize);
  std::string content(kSize, '\0');
  for (std::int64_t i = 0; i < kSize; ++i) content[i] = remotetools::FakeFileSystem::FakeByte(i);
  auto h = Handler::New(config());
  ASSERT_TRUE(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\big"})").Find("ok")->Bool());
  std::string got;
  Value last;
  const auto chunk = [&] {
    const Value body =
        call(*h, R"({"op":"download_chunk","id":2,"transferId":1,"offset":)" + std::to_string(got.size()) + "}");
    ASSERT_TRUE(body.Find("ok")->Bool()) << contract::Write(body);
    got += *base::DecodeBase64(data(body).Find("data")->Text());
    if (data(body).Find("eof")->Bool()) last = data(body);
  };
  while (std::int64_t(got.size()) < 100 * kChunk) chunk();
  // Far enough back that the bytes before the point are read again, from a
  // disk that holds the first read until the test lets it go.
  gateLatch disk;
  std::atomic<bool> slow{true};
  fake->OnRead = [&](std::int64_t, std::size_t) {
    if (slow.exchange(false)) (void)disk.enter();
  };
  const std::size_t before = count();
  h->Handle(kTechnician,
            fileText(R"({"op":"download_resume","id":3,"transferId":1,"offset":)" + std::to_string(kBack) + "}"));
  ASSERT_TRUE(disk.waitInside());
  const Value places = call(*h, R"({"op":"places","id":4})");
  EXPECT_TRUE(places.Find("ok")->Bool());
  EXPECT_TRUE(disk.isInside()) << "the next text waited for the disk";
  disk.release();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return sent.size() >= before + 2; }));
    EXPECT_NE(sent[before + 1].text.find(R"("data":{"offset":1048576})"), std::string::npos) << sent[before + 1].text;
  }
  got.resize(kBack);
  while (!last.IsObject()) chunk();
  EXPECT_TRUE(got == content);
  EXPECT_EQ(last.Find("sha256")->Text(), sha(content));
}

TEST_F(FileGateTest, NothingStaysOf200TechniciansWhoDownloadAndLeave) {
  const std::string content(70000, 'c');
  fake->AddFile("C:\\Users\\bob\\f", content);
  auto h = Handler::New(config());
  // Every thread counts, those that have returned and wait for a join too.
  const int before = base::UnjoinedThreads();
  for (int i = 0; i < 200; ++i) {
    const std::string tech = "operator:t" + std::to_string(i);
    const Value open = call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})", tech);
    ASSERT_TRUE(open.Find("ok")->Bool()) << contract::Write(open);
    const std::int64_t id = num(data(open), "transferId");
    std::string got;
    for (bool eof = false; !eof;) {
      const Value body = call(*h,
                              R"({"op":"download_chunk","id":2,"transferId":)" + std::to_string(id) + R"(,"offset":)" +
                                  std::to_string(got.size()) + "}",
                              tech);
      ASSERT_TRUE(body.Find("ok")->Bool()) << contract::Write(body);
      got += *base::DecodeBase64(data(body).Find("data")->Text());
      eof = data(body).Find("eof")->Bool();
      if (eof) {
        EXPECT_EQ(data(body).Find("sha256")->Text(), sha(content));
      }
    }
    ASSERT_LE(base::UnjoinedThreads(), before + 1) << "technician " << i;
    // Its last report comes once its last reply went; then it leaves, and
    // takes its file session and its threads with it, without waiting for the
    // workers' idle time.
    (void)reportsWhen(std::size_t(i) + 1);
    h->ViewerGone(tech);
    ASSERT_EQ(h->FileSessions(), 0u) << "technician " << i;
    // A session let go of while its worker still finished the last step is
    // joined by the reaper once that thread has returned; none is kept.
    reaper->Join();
    ASSERT_EQ(base::UnjoinedThreads(), before) << "technician " << i;
    ASSERT_EQ(fake->OpenFiles(), 0) << "technician " << i;
  }
  EXPECT_EQ(reports.size(), 200u);
}

TEST_F(FileGateTest, ALeftTechniciansTransfersGoAfterTheirTime) {
  fake->AddFile("C:\\Users\\bob\\f", std::string(70000, 'f'));
  auto h = Handler::New(config());
  const int before = base::UnjoinedThreads();
  ASSERT_TRUE(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})").Find("ok")->Bool());
  ASSERT_TRUE(call(*h, R"({"op":"download_chunk","id":2,"transferId":1,"offset":0})").Find("ok")->Bool());
  ASSERT_TRUE(call(*h, R"({"op":"upload_open","id":3,"folder":"C:\\Users\\bob","name":"u","size":4,"overwrite":false})")
                  .Find("ok")
                  ->Bool());
  h->ViewerGone(kTechnician);
  // The clock moves in steps, each once the session's timer is armed.
  const auto pass = [&](base::Duration d) {
    for (base::Duration done{}; done < d; done += std::chrono::minutes(1)) {
      ASSERT_TRUE(clock->BlockUntilPending(1));
      clock->Advance(std::chrono::minutes(1));
    }
  };
  pass(remotetools::kAbandoned - std::chrono::minutes(1));
  EXPECT_EQ(fake->OpenFiles(), 2);
  EXPECT_EQ(fake->TempFiles().size(), 1u);
  pass(std::chrono::minutes(1));
  EXPECT_TRUE(eventually([&] { return fake->OpenFiles() == 0 && fake->TempFiles().empty(); }));
  // And its file session with them, whose threads the reaper joins.
  ASSERT_TRUE(eventually([&] { return h->FileSessions() == 0; }));
  reaper->Join();
  EXPECT_EQ(base::UnjoinedThreads(), before);
}

// Waits for flag under mu, against a hang only.
bool waitFlag(std::mutex& mu, std::condition_variable& cv, const bool& flag) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
}

TEST_F(FileGateTest, TheEndWaitsForNoDisk) {
  constexpr std::int64_t kSize = 4 << 20, kChunk = 32768, kBack = 1 << 20;
  fake->AddBigFile("C:\\Users\\bob\\big", kSize);
  auto h = Handler::New(config());
  const int before = base::UnjoinedThreads();
  // One technician's download, far along.
  ASSERT_TRUE(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\big"})").Find("ok")->Bool());
  for (std::int64_t at = 0; at < 100 * kChunk; at += kChunk) {
    const Value body = call(*h, R"({"op":"download_chunk","id":2,"transferId":1,"offset":)" + std::to_string(at) + "}");
    ASSERT_TRUE(body.Find("ok")->Bool()) << contract::Write(body);
  }
  // Another's drive list, from a drive that does not answer.
  // Held past the test's own waits, which judge what does not wait for it.
  constexpr auto kHeld = std::chrono::seconds(300);
  gateLatch drive;
  fake->OnDrives = [&] { (void)drive.enter(kHeld); };
  h->Handle("operator:t2", fileText(R"({"op":"drives","id":1})"));
  ASSERT_TRUE(drive.waitInside());
  // The first resumes far back, and the disk holds the first block read again.
  gateLatch disk;
  std::atomic<bool> slow{true};
  std::atomic<int> reads{0};
  fake->OnRead = [&](std::int64_t, std::size_t) {
    ++reads;
    if (slow.exchange(false)) (void)disk.enter(kHeld);
  };
  h->Handle(kTechnician,
            fileText(R"({"op":"download_resume","id":3,"transferId":1,"offset":)" + std::to_string(kBack) + "}"));
  ASSERT_TRUE(disk.waitInside());

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false, gone = false;
  const std::size_t pending = clock->Pending();
  std::thread closer([&] {
    h->Close();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  });
  // One bound for both, not one after the other.
  ASSERT_TRUE(clock->BlockUntilPending(pending + 1));
  clock->Advance(remotetools::kCloseWait);
  const bool oneBound = waitFlag(mu, cv, closed);
  EXPECT_TRUE(oneBound);
  if (!oneBound) {
    EXPECT_TRUE(clock->BlockUntilPending(1));
    clock->Advance(remotetools::kCloseWait);
  }
  closer.join();
  // Letting go of the handler waits for neither disk.
  std::thread letGo([&] {
    h.reset();
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  });
  EXPECT_TRUE(waitFlag(mu, cv, gone));
  EXPECT_TRUE(disk.isInside() && drive.isInside());
  const int readsBefore = reads;
  disk.release();
  drive.release();
  letGo.join();
  // The work they were doing is joined once it ends; the re-reading stops
  // after the block it was held in.
  reaper->Join();
  EXPECT_EQ(reads - readsBefore, 0);
  EXPECT_EQ(fake->OpenFiles(), 0);
  EXPECT_EQ(base::UnjoinedThreads(), before);
}

TEST_F(FileGateTest, StepsAnsweredWithTheirIdsWhenBusyOrFailing) {
  fake->AddBigFile("C:\\Users\\bob\\big", 1 << 20);
  auto h = Handler::New(config());
  ASSERT_TRUE(call(*h, R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\big"})").Find("ok")->Bool());
  gateLatch disk;
  std::atomic<bool> slow{true};
  fake->OnRead = [&](std::int64_t, std::size_t) {
    if (slow.exchange(false)) (void)disk.enter();
  };
  const std::size_t before = count();
  h->Handle(kTechnician, fileText(R"({"op":"download_chunk","id":2,"transferId":1,"offset":0})"));
  ASSERT_TRUE(disk.waitInside());
  for (std::size_t i = 0; i < remotetools::kMaxWaitingSteps; ++i) {
    h->Handle(kTechnician,
              fileText(R"({"op":"upload_position","id":)" + std::to_string(10 + i) + R"(,"transferId":9})"));
  }
  for (const auto& [req, id] : {std::pair{R"({"op":"download_resume","id":77,"transferId":1,"offset":0})", 77},
                                std::pair{R"({"op":"upload_position","id":78,"transferId":9})", 78}}) {
    const Value busy = call(*h, req);
    EXPECT_EQ(code(busy), "busy") << req;
    EXPECT_EQ(busy.Find("type")->Text(), "result") << req;
    ASSERT_TRUE(busy.Find("id")) << req;
    EXPECT_EQ(num(busy, "id"), id) << req;
  }
  disk.release();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] { return sent.size() >= before + 3 + remotetools::kMaxWaitingSteps; }));
  }
  // A re-reading that fails unexpectedly.
  ASSERT_TRUE(call(*h, R"({"op":"download_chunk","id":3,"transferId":1,"offset":32768})").Find("ok")->Bool());
  fake->OnRead = [](std::int64_t, std::size_t) { throw std::runtime_error("the disk is gone"); };
  const Value failed = call(*h, R"({"op":"download_resume","id":79,"transferId":1,"offset":100})");
  EXPECT_EQ(code(failed), "internal_error");
  ASSERT_TRUE(failed.Find("id")) << contract::Write(failed);
  EXPECT_EQ(num(failed, "id"), 79);
}

}  // namespace
}  // namespace fernlight::sessiondata
