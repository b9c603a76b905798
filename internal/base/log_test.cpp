#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/fake_clock.h"
#include "internal/base/file_contents_testing.h"

namespace fernlight::base {
namespace {

using namespace std::chrono_literals;

struct testLog {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(2h);
  std::shared_ptr<MemoryLogWriter> out = std::make_shared<MemoryLogWriter>();
  Logger log;
  explicit testLog(Level min = Level::Info) { log = Logger::Text(out, {min, clock}); }
};

TEST(Log, RecordInTextHandlerForm) {
  testLog t;
  t.clock->Advance(1234ms);
  t.log.Info("Fernlight starting", {{"version", "0.2.0"}, {"server", "https://support.example.net"}});
  t.log.Error("could not join", {{"error", NewError("join: Post \"https://x/api\": connection refused")}});
  t.log.Warn("send to the gateway failed");
  const std::vector<std::string> want{
      "time=2024-05-01T12:00:01.234+02:00 level=INFO msg=\"Fernlight starting\" version=0.2.0 "
      "server=https://support.example.net\n",
      "time=2024-05-01T12:00:01.234+02:00 level=ERROR msg=\"could not join\" "
      "error=\"join: Post \\\"https://x/api\\\": connection refused\"\n",
      "time=2024-05-01T12:00:01.234+02:00 level=WARN msg=\"send to the gateway failed\"\n",
  };
  EXPECT_EQ(t.out->Records(), want);
}

TEST(Log, ValueKinds) {
  const std::string twoWords = "two words";  // attributes only view their texts
  struct {
    Attr attr;
    std::string want;
  } cases[] = {
      {{"k", "plain"}, "plain"},
      {{"k", std::string_view("")}, "\"\""},
      {{"k", twoWords}, "\"two words\""},
      {{"k", "a=b"}, "\"a=b\""},
      {{"k", "say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"k", "C:\\Temp\\x.log"}, "C:\\Temp\\x.log"},  // a backslash alone is not quoted
      {{"k", "line\nbreak"}, "\"line\\nbreak\""},
      {{"k", "tab\t"}, "\"tab\\t\""},
      {{"k", "del\x7f"}, "\"del\\x7f\""},
      {{"k", "caf\xc3\xa9"}, "caf\xc3\xa9"},
      {{"k",
        "no\xc2\xa0"
        "break"},
       "\"no\\u00a0break\""},  // a non-ASCII space
      {{"k", "bad\xff"}, "\"bad\\xff\""},
      {{"k", "\xef\xbf\xbd"}, "\"\xef\xbf\xbd\""},  // U+FFFD itself is quoted
      {{"k", -42}, "-42"},
      {{"k", std::size_t{65536}}, "65536"},
      {{"k", std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {{"k", true}, "true"},
      {{"k", false}, "false"},
      {{"k", 1500ms}, "1.5s"},
      {{"k", std::chrono::seconds(90)}, "1m30s"},
      {{"k", 250ms}, "250ms"},
      {{"k", NewError("connection closed")}, "\"connection closed\""},
      {{"k", NewError("EOF")}, "EOF"},
      {{"k", Error()}, "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.attr.ValueText(), c.want) << c.want;
}

TEST(Log, KeysAndMessagesQuoteLikeValues) {
  testLog t;
  t.log.Info("ok", {{"exitCode", 0}, {"odd key", 1}});
  t.log.Info("", {});
  const auto r = t.out->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "time=2024-05-01T12:00:00.000+02:00 level=INFO msg=ok exitCode=0 \"odd key\"=1\n");
  EXPECT_EQ(r[1], "time=2024-05-01T12:00:00.000+02:00 level=INFO msg=\"\"\n");
}

TEST(Log, LevelsBelowTheMinimumAreDropped) {
  testLog info;
  EXPECT_FALSE(info.log.Enabled(Level::Debug));
  EXPECT_TRUE(info.log.Enabled(Level::Info));
  info.log.Debug("never", {{"k", 1}});
  info.log.Info("i");
  info.log.Warn("w");
  info.log.Error("e");
  const auto r = info.out->Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[0].find(" level=INFO "), std::string::npos);
  EXPECT_NE(r[1].find(" level=WARN "), std::string::npos);
  EXPECT_NE(r[2].find(" level=ERROR "), std::string::npos);

  testLog debug(Level::Debug);
  debug.log.Debug("d");
  ASSERT_EQ(debug.out->Records().size(), 1u);
  EXPECT_NE(debug.out->Records()[0].find(" level=DEBUG msg=d\n"), std::string::npos);

  testLog error(Level::Error);
  error.log.Warn("w");
  EXPECT_TRUE(error.out->Records().empty());

  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelName(static_cast<Level>(-5)), "DEBUG-1");
  EXPECT_EQ(LevelName(static_cast<Level>(12)), "ERROR+4");
}

TEST(Log, DefaultLoggerDiscards) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("nobody hears this", {{"error", NewError("x")}});
  Logger copy = none;
  copy.Info("nor this");
  EXPECT_FALSE(Logger::Text(nullptr).Enabled(Level::Error));
}

std::filesystem::path tempDir(const std::string& name) {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("fl-base-test-" + name + "-" + std::to_string(counter++) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Records from many threads reach the file whole and none is lost.
TEST(Log, ConcurrentRecordsStayWholeInTheFile) {
  const auto dir = tempDir("concurrent");
  const std::string path = (dir / "fernlight.log").string();
  auto file = OpenLogFile(path);
  ASSERT_TRUE(file) << file.error().Text();
  Logger log = Logger::Text(*file, {Level::Info, std::make_shared<FakeClock>()});
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([log, t] {
      const std::string pad(100 + t, 'x');
      for (int i = 0; i < kEach; ++i) log.Info("tick", {{"thread", t}, {"i", i}, {"pad", pad}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE((*file)->Close());
  EXPECT_FALSE((*file)->Close());
  EXPECT_TRUE((*file)->Write("late\n"));  // an error after Close
  log.Info("dropped after close");

  std::istringstream lines(FileContents(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const size_t at = line.find(" thread=");
    ASSERT_NE(at, std::string::npos) << line;
    const int t = std::stoi(line.substr(at + 8));
    EXPECT_EQ(line.rfind("time=2024-05-01T10:00:00.000Z level=INFO msg=tick thread=", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" pad=" + std::string(100 + t, 'x'))) << line;
  }
  EXPECT_EQ(count, kThreads * kEach);
  std::filesystem::remove_all(dir);
}

TEST(Log, FileAppendsAndMissingFolderFails) {
  const auto dir = tempDir("append");
  const std::string path = (dir / "a.log").string();
  for (const char* text : {"one\n", "two\n"}) {
    auto f = OpenLogFile(path);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_FALSE((*f)->Write(text));
  }  // closed by the last reference
  EXPECT_EQ(FileContents(path), "one\ntwo\n");

  const std::string missing = (dir / "no-such-folder" / "a.log").string();
  auto bad = OpenLogFile(missing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("open " + missing + ": ", 0), 0u) << bad.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  EXPECT_FALSE(OpenLogFile(std::string("a\0b", 3)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fernlight::base
