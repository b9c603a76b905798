#include "internal/sessiondata/file_host_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/remotetools/files/rules.h"

namespace fernlight::sessiondata {
namespace {

TEST(FileHostTest, RulesKeepTheAgentFolderAndSystemFolders) {
  auto host = NewFernlightFileHost({});
  ASSERT_TRUE(host->Files);
  ASSERT_EQ(host->Rules.NoAccess.size(), 1u);
  EXPECT_TRUE(remotetools::lowerText(host->Rules.NoAccess[0]).ends_with("\\programdata\\tovrane"))
      << host->Rules.NoAccess[0];
  EXPECT_TRUE(host->Rules.ReadOnly.empty());
  EXPECT_FALSE(host->Rules.NoRemove.empty());
  EXPECT_EQ(host->Rules.OwnPID, GetCurrentProcessId());
  wchar_t windows[MAX_PATH + 1] = {};
  ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
  EXPECT_EQ(host->Rules.Allowed("C:\\Windows", remotetools::kRemove).first, "protected_path");
  EXPECT_EQ(host->Rules.Allowed(host->Rules.NoAccess[0] + "\\keys", remotetools::kRead).first, "protected_path");

  auto withExe = newFileHost({}, true);
  ASSERT_EQ(withExe->Rules.ReadOnly.size(), 1u);
}

TEST(FileHostTest, UserPlacesExist) {
  const auto places = UserPlaces();
  ASSERT_FALSE(places.empty());
  for (const auto& p : places) {
    EXPECT_TRUE(p.Name == "Desktop" || p.Name == "Downloads" || p.Name == "Documents") << p.Name;
    const DWORD a = GetFileAttributesA(p.Path.c_str());
    EXPECT_TRUE(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) << p.Path;
  }
  EXPECT_EQ(places.front().Name, "Desktop");
}

}  // namespace
}  // namespace fernlight::sessiondata
