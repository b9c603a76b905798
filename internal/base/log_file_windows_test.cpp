#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/owner_only_windows.h"

namespace fernlight::base {
namespace {

std::vector<unsigned char> tokenUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  CloseHandle(token);
  return buf;
}

std::filesystem::path tempDir() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("fl-base-win-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The UTF-8 form of a path, as OpenLogFile takes it (string() would use the ANSI code page).
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The descriptor given to CreateFileW: one allow entry for the user, nothing inherited.
TEST(LogFileWindows, OwnerOnlyDescriptor) {
  auto security = OwnerOnlySecurity::ForCurrentUser();
  ASSERT_TRUE(security) << security.error().Text();
  OwnerOnlySecurity moved = std::move(*security);  // the descriptor must follow its ACL
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(moved.Descriptor(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder's entries must not be inherited";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(moved.Descriptor(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
  ASSERT_EQ(info.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  std::vector<unsigned char> user = tokenUser();
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), userSid));
  EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(moved.Attributes()->lpSecurityDescriptor, moved.Descriptor());
}

// The handover's variant also names the Administrators group, and nothing else.
TEST(LogFileWindows, OwnerAndAdministratorsDescriptor) {
  auto security = OwnerOnlySecurity::ForCurrentUserAndAdministrators();
  ASSERT_TRUE(security) << security.error().Text();
  OwnerOnlySecurity moved = std::move(*security);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(moved.Descriptor(), &present, &dacl, &defaulted));
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
  ASSERT_EQ(info.AceCount, 2u);
  unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof(admins);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize));
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), moved.User()));
  ASSERT_TRUE(GetAce(dacl, 1, &ace));
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), admins));
}

// What the file system reports afterwards. Windows keeps the descriptor as given;
// Wine derives one from the Unix mode and names the local system account beside the
// owner, so the check is that no one else (Everyone, Users, ...) may use the file.
TEST(LogFileWindows, OnlyTheUserMayUseANewFile) {
  const auto dir = tempDir();
  // A non-ASCII name checks the conversion to UTF-16.
  const std::filesystem::path path = dir / std::filesystem::path(u8"fernl\u00efght.log");
  auto f = OpenLogFile(utf8(path));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE((*f)->Write("one\n"));
  EXPECT_FALSE((*f)->Close());

  HANDLE h = CreateFileW(path.wstring().c_str(), READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(h);
  ASSERT_NE(dacl, nullptr);
  std::vector<unsigned char> user = tokenUser();
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(systemSid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
  bool userAllowed = false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (EqualSid(sid, userSid)) {
      userAllowed = true;
      continue;
    }
    EXPECT_TRUE(EqualSid(sid, systemSid)) << "entry " << i << " lets someone else use the log";
  }
  EXPECT_TRUE(userAllowed);
  LocalFree(sd);

  // A second open appends.
  auto again = OpenLogFile(utf8(path));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE((*again)->Write("two\n"));
  EXPECT_FALSE((*again)->Close());
  EXPECT_TRUE((*again)->Write("late\n"));
  EXPECT_EQ(slurp(path), "one\ntwo\n");
  std::filesystem::remove_all(dir);
}

TEST(LogFileWindows, MissingFolderFailsCleanly) {
  const auto dir = tempDir();
  const std::string missing = utf8(dir / "no-such-folder" / "a.log");
  auto f = OpenLogFile(missing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text().rfind("open " + missing + ": ", 0), 0u) << f.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  EXPECT_FALSE(OpenLogFile(""));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fernlight::base
