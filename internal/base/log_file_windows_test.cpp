#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/owner_only_windows.h"
#include "internal/base/file_contents_testing.h"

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
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fl-base-win-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The UTF-8 form of a path, as OpenLogFile takes it (string() would use the ANSI code page).
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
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

  HANDLE h = CreateFileW(path.wstring().c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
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
  EXPECT_EQ(FileContents(path), "one\ntwo\n");
  std::filesystem::remove_all(dir);
}

// Whom the file's DACL lets in besides the user and the local system account
// (which Wine names beside the owner of every file), as SID texts.
std::vector<std::string> othersAllowed(const std::filesystem::path& path) {
  std::vector<std::string> others;
  HANDLE h = CreateFileW(path.wstring().c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) return {"(cannot open)"};
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return {"(no DACL)"};
  if (dacl == nullptr) {
    LocalFree(sd);
    return {"(everyone: no DACL)"};
  }
  std::vector<unsigned char> user = tokenUser();
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(systemSid);
  EXPECT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
  ACL_SIZE_INFORMATION info{};
  EXPECT_TRUE(GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (EqualSid(sid, userSid) || EqualSid(sid, systemSid)) continue;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      others.push_back(utf8(std::filesystem::path(text)));
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return others;
}

// A file that everyone may use, with "old\n" in it.
void makeLooseFile(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR loose = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &loose, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), loose, FALSE};
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(loose);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, "old\n", 4, &written, nullptr));
  CloseHandle(h);
  ASSERT_FALSE(othersAllowed(path).empty()) << "the file was meant to let others in";
}

// What is already at the path: this user's file with loose rights is made
// owner-only and appended to; a link and a file of another owner are refused
// and left as they were. Wine 8 can make neither of the last two: its
// CreateSymbolicLinkW creates nothing (and it has no other reparse points: a
// Unix link is followed whatever the flags), and a file's owner it reports is
// always the user. Such a case says so and is left out.
TEST(LogFileWindows, WhatIsAlreadyThere) {
  const auto dir = tempDir();
  const std::filesystem::path target = dir / "target.log";  // what a link points to
  struct {
    const char* what;
    // Makes what is at path; an empty answer when it was made, else why not.
    std::function<std::string(const std::filesystem::path&)> make;
    std::string refusal;              // part of the error; empty when the file opens
    std::filesystem::path untouched;  // whose rights and contents must stay as made
  } cases[] = {
      {"own file, loose rights",
       [](const std::filesystem::path& p) {
         makeLooseFile(p);
         return std::string();
       },
       "",
       {}},
      {"symbolic link to own file",
       [&](const std::filesystem::path& p) {
         makeLooseFile(target);
         CreateSymbolicLinkW(p.wstring().c_str(), target.wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
         const DWORD attributes = GetFileAttributesW(p.wstring().c_str());
         if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::string();
         return std::string("this system made no symbolic link");
       },
       "reparse point", target},
      {"file of another owner",
       [](const std::filesystem::path& p) {
         makeLooseFile(p);
         // An elevated administrator may give a file to the Administrators group.
         unsigned char admins[SECURITY_MAX_SID_SIZE];
         DWORD size = sizeof(admins);
         CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
         HANDLE h = CreateFileW(p.wstring().c_str(), WRITE_OWNER | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
         SECURITY_DESCRIPTOR sd{};
         InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
         SetSecurityDescriptorOwner(&sd, admins, FALSE);
         SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, &sd);
         PSID owner = nullptr;
         PSECURITY_DESCRIPTOR got = nullptr;
         bool given = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                      &got) == ERROR_SUCCESS &&
                      EqualSid(owner, admins);
         LocalFree(got);
         CloseHandle(h);
         return given ? std::string() : std::string("this system gave the file to nobody else");
       },
       "belongs to another user", "self"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = dir / ("case" + std::to_string(++n) + ".log");
    const std::string unmade = c.make(path);
    if (::testing::Test::HasFatalFailure()) return;
    if (!unmade.empty()) {
      std::printf("note: case \"%s\" left out: %s\n", c.what, unmade.c_str());
      continue;
    }
    const std::filesystem::path untouched = c.untouched == "self" ? path : c.untouched;
    std::vector<std::string> before;
    if (!untouched.empty()) before = othersAllowed(untouched);

    auto f = OpenLogFile(utf8(path));
    if (c.refusal.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_FALSE((*f)->Write("new\n"));
      EXPECT_FALSE((*f)->Close());
      EXPECT_EQ(othersAllowed(path), std::vector<std::string>{});
      EXPECT_EQ(FileContents(path), "old\nnew\n");
      continue;
    }
    if (f) {
      ADD_FAILURE() << "opened";
      (void)(*f)->Close();
      continue;
    }
    EXPECT_NE(f.error().Text().find(c.refusal), std::string::npos) << f.error().Text();
    EXPECT_EQ(othersAllowed(untouched), before);
    EXPECT_EQ(FileContents(untouched), "old\n");
  }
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
