#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/file_contents_testing.h"

namespace fernlight::base {
namespace {

TEST(LogFilePosix, CreatedOwnerOnly) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fl-base-mode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const mode_t old = ::umask(0);  // the mode must not depend on a lenient umask
  const std::string path = (dir / "new.log").string();
  auto f = OpenLogFile(path);
  ::umask(old);
  ASSERT_TRUE(f) << f.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  (void)(*f)->Close();
  std::filesystem::remove_all(dir);
}

void writeFile(const std::string& path, mode_t mode) {
  { std::ofstream(path) << "old\n"; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// What is already at the path: this user's file with loose rights is made
// owner-only and appended to; a link (even to this user's own file), a file of
// another user and what is not a file are refused and left as they were.
TEST(LogFilePosix, WhatIsAlreadyThere) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fl-base-there-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "target").string();  // what links point to
  const uid_t other = ::geteuid() == 4242 ? 4243 : 4242;
  int reader = -1;  // keeps a pipe open for reading, so that opening it to write goes through
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string refusal;    // part of the error; empty when the file opens
    std::string untouched;  // a file whose mode and contents must stay as made
  } cases[] = {
      {"own file, loose rights", [](const std::string& p) { writeFile(p, 0666); }, "", ""},
      {"own file, owner-only already", [](const std::string& p) { writeFile(p, 0600); }, "", ""},
      {"link to own file",
       [&](const std::string& p) {
         writeFile(target, 0644);
         ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
       },
       "symbolic links", target},
      {"link to nothing", [&](const std::string& p) { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), p.c_str()), 0); },
       "symbolic links", ""},
      {"file of another user",
       [&](const std::string& p) {
         writeFile(p, 0666);
         // The tests run as root, which may give a file away.
         ASSERT_EQ(::chown(p.c_str(), other, other), 0) << "needs root";
       },
       "belongs to another user", "self"},
      {"named pipe with a reader",
       [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "not a regular file", "self"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir / ("case" + std::to_string(++n) + ".log")).string();
    c.make(path);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string untouched = c.untouched == "self" ? path : c.untouched;
    struct stat before {};
    if (!untouched.empty()) {
      ASSERT_EQ(::stat(untouched.c_str(), &before), 0);
    }

    auto f = OpenLogFile(path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_FALSE((*f)->Write("new\n"));
      EXPECT_FALSE((*f)->Close());
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(FileContents(path), "old\nnew\n");
      continue;
    }
    if (f) {
      ADD_FAILURE() << "opened";
      (void)(*f)->Close();
      if (reader >= 0) ::close(std::exchange(reader, -1));
      continue;
    }
    EXPECT_NE(f.error().Text().find(c.refusal), std::string::npos) << f.error().Text();
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    if (!untouched.empty()) {
      struct stat after {};
      ASSERT_EQ(::stat(untouched.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(FileContents(untouched), "old\n");
      }
    }
    if (reader >= 0) ::close(std::exchange(reader, -1));
  }
  std::filesystem::remove_all(dir);
}

TEST(LogFilePosix, NotAFileFails) {
  auto f = OpenLogFile(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("Is a directory"), std::string::npos) << f.error().Text();
}

}  // namespace
}  // namespace fernlight::base
