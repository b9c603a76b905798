#include "cmd/kt-fernlight/elevation/handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/file_contents_testing.h"

namespace fernlight::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

handover simpleHandover() { return handover{"s-1", "wss://gw.example/ws", "tok", "", "Ana", ""}; }

class PosixHandoverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fl-handover-posix-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string writeRaw(std::string_view name, std::string_view bytes) {
    fs::path p = dir_ / std::string(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(PosixHandoverFileTest, OnlyTheOwnerMayReadOrWrite) {
  auto path = writeHandoverIn(dir_.string() + "/", simpleHandover(), systemRandom());
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PosixHandoverFileTest, ANewFileIsNeverALink) {
  const std::string target = writeRaw("target", "keep");
  const fs::path link = dir_ / "kvt-handover-8.json";
  fs::create_symlink(target, link);
  base::Error e = createNewFile(link.string(), "x");
  EXPECT_TRUE(e.Is(errFileExists)) << e.Text();
  EXPECT_EQ(base::FileContents(target), "keep");
}

TEST_F(PosixHandoverFileTest, ALinkIsRefusedAndRemovedButNotItsTarget) {
  const std::string target = writeRaw("target.json", handoverJSON(simpleHandover()));
  const fs::path link = dir_ / "kvt-handover-3.json";
  fs::create_symlink(target, link);
  auto got = readHandover(link.string());
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(base::FileContents(target), handoverJSON(simpleHandover()));
}

TEST_F(PosixHandoverFileTest, AFolderOrPipeIsRefusedWithoutWaiting) {
  const fs::path sub = dir_ / "kvt-handover-4.json";
  fs::create_directory(sub);
  EXPECT_FALSE(readHandover(sub.string()));

  const fs::path fifo = dir_ / "kvt-handover-5.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = readHandover(fifo.string());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("not a plain file"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
}

}  // namespace
}  // namespace fernlight::app
