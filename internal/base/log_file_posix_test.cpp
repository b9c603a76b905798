#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/log.h"

namespace fernlight::base {
namespace {

TEST(LogFilePosix, CreatedOwnerOnlyAndExistingModeKept) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("fl-base-mode-" + std::to_string(::getpid()));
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

  const std::string shared = (dir / "shared.log").string();
  { std::ofstream(shared) << "x\n"; }
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_TRUE(OpenLogFile(shared));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // an existing file is only appended to
  std::filesystem::remove_all(dir);
}

TEST(LogFilePosix, NotAFileFails) {
  auto f = OpenLogFile(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("Is a directory"), std::string::npos) << f.error().Text();
}

}  // namespace
}  // namespace fernlight::base
