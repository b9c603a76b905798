// The Windows file system through a real session: long paths, short names and
// junctions that lead into a protected folder, device names, files held open
// and the upload's temporary file.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
// clang-format on

#include <gtest/gtest.h>

#include <map>

#include "internal/base/base64.h"
#include "internal/base/sha256.h"
#include "internal/remotetools/files/dos_device.h"
#include "internal/remotetools/files/file_system_windows.h"
#include "internal/remotetools/session_rig_test.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

std::string q(std::string_view s) {
  std::string out;
  contract::AppendQuoted(out, s, false);
  return out;
}

std::wstring lp(std::string_view path) { return L"\\\\?\\" + win::ToWide(path); }

void removeTree(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW((lp(path) + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring_view name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::string child = path + "\\" + win::ToUTF8(name);
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeTree(child);
      } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(lp(child).c_str());
      } else {
        SetFileAttributesW(lp(child).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(lp(child).c_str());
      }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(lp(path).c_str());
}

void writeFile(const std::string& path, std::string_view bytes) {
  win::Handle h(CreateFileW(lp(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(h) << path;
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h.Get(), bytes.data(), DWORD(bytes.size()), &put, nullptr));
}

std::string readFile(const std::string& path) {
  win::Handle h(CreateFileW(lp(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return "<missing>";
  std::string out(1 << 20, '\0'), all;
  DWORD got = 0;
  while (ReadFile(h.Get(), out.data(), DWORD(out.size()), &got, nullptr) && got > 0) all.append(out.data(), got);
  return all;
}

// Whom a file's DACL lets in: whether the user is, and the SIDs of anyone else
// but the local system account (which Wine names beside the owner of every
// file, its DACL being made from the Unix mode); whether the DACL is protected.
struct whoMay {
  bool user = false;
  std::vector<std::string> others;
  bool isProtected = false;
};
whoMay whoMayUse(const std::string& path) {
  whoMay out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = lp(path);
  const DWORD rc = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &sd);
  EXPECT_EQ(rc, DWORD(ERROR_SUCCESS)) << path;
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = control & SE_DACL_PROTECTED;
  if (!dacl) {
    out.others.push_back("everyone (no DACL)");
    LocalFree(sd);
    return out;
  }
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<unsigned char> user(512);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &size));
  CloseHandle(token);
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  EXPECT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
  ACL_SIZE_INFORMATION info{};
  EXPECT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (EqualSid(sid, userSid)) {
      out.user = true;
    } else if (!EqualSid(sid, systemSid)) {
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(sid, &text)) {
        out.others.push_back(win::ToUTF8(text));
        LocalFree(text);
      }
    }
  }
  LocalFree(sd);
  return out;
}

class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = NewWindowsFileSystem();
    wchar_t tmp[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
    auto real = platform->RealPath(cleanPath(win::ToUTF8(tmp)));
    ASSERT_TRUE(real) << real.error().Text();
    root = *real + "\\fl-files-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryW(lp(root).c_str(), nullptr));
    protectedDir = root + "\\Tovrane Protected Folder";
    ASSERT_TRUE(CreateDirectoryW(lp(protectedDir).c_str(), nullptr));
    writeFile(protectedDir + "\\keys.txt", "secret");
    rig.host.Files = platform;
    rig.host.Rules = DefaultRules({protectedDir}, {}, WindowsSystemFolders(),
                                  [this](std::string_view p) { return platform->RealPath(p); });
  }
  void TearDown() override { removeTree(root); }

  // One piece of an upload, and its finish with the SHA-256 of all of it.
  Value uploadChunk(std::int64_t id, std::size_t offset, std::string_view bytes) {
    return rig.call(R"({"op":"upload_chunk","id":2,"transferId":)" + std::to_string(id) + R"(,"offset":)" +
                    std::to_string(offset) + R"(,"data":")" + base::EncodeBase64(bytes) + R"("})");
  }
  Value uploadFinish(std::int64_t id, std::string_view content) {
    return rig.call(R"({"op":"upload_finish","id":3,"transferId":)" + std::to_string(id) + R"(,"sha256":")" +
                    sha(content) + R"("})");
  }

  std::shared_ptr<FileSystem> platform;
  sessionRig rig;
  std::string root, protectedDir;
};

TEST_F(WindowsFilesTest, LongPathsBothWays) {
  std::string folder = root;
  while (folder.size() < 320) {
    const Value v = rig.call(R"({"op":"mkdir","id":1,"folder":)" + q(folder) + R"(,"name":")" + std::string(40, 'L') +
                             R"(","confirm":true})");
    ASSERT_TRUE(ok(v)) << contract::Write(v);
    folder = text(data(v), "path");
  }
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 13 % 256);
  Value v = rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(folder) +
                     R"(,"name":"deep.bin","size":200000,"overwrite":false})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t id = num(data(v), "transferId");
  for (std::size_t at = 0; at < content.size(); at += 65536) {
    ASSERT_TRUE(ok(uploadChunk(id, at, std::string_view(content).substr(at, 65536))));
  }
  v = uploadFinish(id, content);
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string target = folder + "\\deep.bin";
  EXPECT_GT(target.size(), 330u);
  EXPECT_EQ(readFile(target), content);
  // Not hidden once it is the person's file.
  EXPECT_EQ(GetFileAttributesW(lp(target).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

  v = rig.call(R"({"op":"list_dir","id":4,"path":)" + q(folder) + "}");
  ASSERT_TRUE(ok(v));
  const auto& entries = at(data(v), "entries").Elements();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], "name"), "deep.bin");
  EXPECT_EQ(num(entries[0], "size"), 200000);

  v = rig.call(R"({"op":"download_open","id":5,"path":)" + q(target) + "}");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t download = num(data(v), "transferId");
  std::string got;
  Value last;
  while (!last.IsObject()) {
    v = rig.call(R"({"op":"download_chunk","id":6,"transferId":)" + std::to_string(download) + R"(,"offset":)" +
                 std::to_string(got.size()) + "}");
    ASSERT_TRUE(ok(v)) << contract::Write(v);
    got += *base::DecodeBase64(text(data(v), "data"));
    if (at(data(v), "eof").Bool()) last = data(v);
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(text(last, "sha256"), sha(content));
}

TEST_F(WindowsFilesTest, ShortNameIntoAProtectedFolder) {
  wchar_t shortName[1024] = {};
  const DWORD n = GetShortPathNameW(lp(protectedDir + "\\keys.txt").c_str(), shortName, 1024);
  ASSERT_GT(n, 0u);
  std::string shortPath = win::ToUTF8(std::wstring_view(shortName, n));
  if (shortPath.starts_with("\\\\?\\")) shortPath.erase(0, 4);
  if (lowerText(shortPath) == lowerText(protectedDir + "\\keys.txt")) GTEST_SKIP() << "no short names on this volume";
  const Value v = rig.call(R"({"op":"download_open","id":1,"path":)" + q(shortPath) + "}");
  EXPECT_EQ(code(v), "protected_path") << shortPath;
}

// Makes a junction at the new folder at, leading to target (a "\\??\\" name);
// false with the system's error where junctions cannot be made (Wine).
bool makeJunction(const std::string& at, const std::wstring& target, DWORD& error) {
  if (!CreateDirectoryW(lp(at).c_str(), nullptr)) {
    error = GetLastError();
    return false;
  }
  win::Handle h(CreateFileW(lp(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    error = GetLastError();
    return false;
  }
  std::vector<char> buf(8 + 8 + (target.size() + 1 + 1) * 2 + 64, '\0');
  struct mountPoint {
    DWORD tag;
    WORD length, reserved;
    WORD subOffset, subLength, printOffset, printLength;
    wchar_t path[1];
  };
  auto* mp = reinterpret_cast<mountPoint*>(buf.data());
  mp->tag = IO_REPARSE_TAG_MOUNT_POINT;
  mp->subOffset = 0;
  mp->subLength = WORD(target.size() * 2);
  mp->printOffset = WORD(target.size() * 2 + 2);
  mp->printLength = 0;
  std::copy(target.begin(), target.end(), mp->path);
  mp->length = WORD(8 + target.size() * 2 + 2 + 2);
  DWORD ret = 0;
  if (!DeviceIoControl(h.Get(), FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(8 + mp->length), nullptr, 0, &ret,
                       nullptr)) {
    error = GetLastError();
    return false;
  }
  return true;
}

TEST_F(WindowsFilesTest, JunctionIntoAProtectedFolder) {
  const std::string junction = root + "\\innocent";
  DWORD error = 0;
  if (!makeJunction(junction, L"\\??\\" + win::ToWide(protectedDir), error)) {
    GTEST_SKIP() << "junctions cannot be made here (error " << error << ")";
  }
  Value v = rig.call(R"({"op":"list_dir","id":1,"path":)" + q(junction) + "}");
  EXPECT_EQ(code(v), "protected_path") << contract::Write(v);
  v = rig.call(R"({"op":"download_open","id":1,"path":)" + q(junction + "\\keys.txt") + "}");
  EXPECT_EQ(code(v), "protected_path");
  v = rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(junction) + R"(,"name":"x","size":1,"overwrite":false})");
  EXPECT_EQ(code(v), "protected_path");
  // Deleting the junction removes the junction, never the folder it leads to.
  v = rig.call(R"({"op":"delete","id":1,"path":)" + q(junction) + R"(,"confirm":true})");
  EXPECT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(readFile(protectedDir + "\\keys.txt"), "secret");
}

TEST_F(WindowsFilesTest, DeviceNamesAndStreams) {
  for (std::string path : {root + "\\con", root + "\\nul.txt\\x", root + "\\a\\COM1.log", root + "\\x.txt:hidden",
                           "\\\\.\\" + root, "\\\\?\\" + root}) {
    const Value v = rig.call(R"({"op":"list_dir","id":1,"path":)" + q(path) + "}");
    EXPECT_EQ(code(v), "invalid_path") << path;
  }
  const Value v = rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(root) +
                           R"(,"name":"aux.txt","size":1,"overwrite":false})");
  EXPECT_EQ(code(v), "invalid_request");
}

TEST_F(WindowsFilesTest, TemporaryFileIsHiddenAndGoesOnAbort) {
  Value v =
      rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(root) + R"(,"name":"a.txt","size":5,"overwrite":false})");
  ASSERT_TRUE(ok(v));
  const std::int64_t id = num(data(v), "transferId");
  v = rig.call(R"({"op":"list_dir","id":2,"path":)" + q(root) + "}");
  std::string tmpName;
  for (const auto& e : at(data(v), "entries").Elements()) {
    if (text(e, "name").starts_with(".vor-upload-")) {
      tmpName = text(e, "name");
      EXPECT_EQ(contract::Write(at(e, "attributes")).find("hidden") != std::string::npos, true);
    }
  }
  ASSERT_FALSE(tmpName.empty());
  EXPECT_TRUE(rig.silent(R"({"op":"upload_abort","transferId":)" + std::to_string(id) + "}"));
  EXPECT_EQ(GetFileAttributesW(lp(root + "\\" + tmpName).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WindowsFilesTest, TemporaryFileIsTheUsersAloneAndTheUploadIsShown) {
  Value v =
      rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(root) + R"(,"name":"b.txt","size":5,"overwrite":false})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t id = num(data(v), "transferId");
  std::string tmp;
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW((lp(root) + L"\\.vor-upload-*").c_str(), &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  tmp = root + "\\" + win::ToUTF8(fd.cFileName);
  FindClose(find);
  const whoMay before = whoMayUse(tmp);
  EXPECT_TRUE(before.user);
  EXPECT_EQ(before.others, std::vector<std::string>{});
  ASSERT_TRUE(ok(uploadChunk(id, 0, "hello")));
  v = uploadFinish(id, "hello");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string target = root + "\\b.txt";
  EXPECT_EQ(readFile(target), "hello");
  const DWORD attrs = GetFileAttributesW(lp(target).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED), 0u);
  EXPECT_EQ(GetFileAttributesW(lp(tmp).c_str()), INVALID_FILE_ATTRIBUTES);
  // The person's file has the rights of the folder it is in, not the upload's own.
  EXPECT_FALSE(whoMayUse(target).isProtected);
  EXPECT_TRUE(whoMayUse(target).user);
}

// On a volume that keeps no rights (FAT32, exFAT) the upload is kept all the
// same: its rights are not set where none can be.
TEST_F(WindowsFilesTest, AnUploadToAVolumeWithoutRights) {
  // Every volume answers as a FAT32 or exFAT one (a USB stick) does.
  WindowsVolumeCalls calls = SystemVolumeCalls();
  const auto flags = calls.Flags;
  calls.Flags = [flags](HANDLE h) -> base::Result<DWORD> {
    auto f = flags(h);
    if (!f) return f;
    return *f & ~DWORD(FILE_PERSISTENT_ACLS);
  };
  calls.SetRights = [](const std::wstring&, ACL*) -> DWORD { return ERROR_NOT_SUPPORTED; };
  rig.host.Files = NewWindowsFileSystem(calls);
  Value v =
      rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(root) + R"(,"name":"c.txt","size":5,"overwrite":false})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t id = num(data(v), "transferId");
  ASSERT_TRUE(ok(uploadChunk(id, 0, "stick")));
  v = uploadFinish(id, "stick");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::string target = root + "\\c.txt";
  EXPECT_EQ(readFile(target), "stick");
  const DWORD attrs = GetFileAttributesW(lp(target).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// The listing's sizes, kinds and attributes come from the folder's own
// records, as the entries opened one by one would give them.
TEST_F(WindowsFilesTest, AListingShowsWhatEachEntryIs) {
  writeFile(root + "\\sized.bin", std::string(1234, 'x'));
  ASSERT_TRUE(SetFileAttributesW(lp(root + "\\sized.bin").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(CreateDirectoryW(lp(root + "\\sub").c_str(), nullptr));
  const Value v = rig.call(R"({"op":"list_dir","id":1,"path":)" + q(root) + "}");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  std::map<std::string, Value> byName;
  for (const auto& e : at(data(v), "entries").Elements()) byName[text(e, "name")] = e;
  ASSERT_TRUE(byName.contains("sized.bin") && byName.contains("sub")) << contract::Write(v);
  const Value& file = byName["sized.bin"];
  EXPECT_EQ(num(file, "size"), 1234);
  EXPECT_FALSE(at(file, "dir").Bool());
  const std::string attrs = contract::Write(at(file, "attributes"));
  EXPECT_NE(attrs.find("readonly"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("hidden"), std::string::npos) << attrs;
  // As the opened file says it.
  const Value open = rig.call(R"({"op":"download_open","id":2,"path":)" + q(root + "\\sized.bin") + "}");
  ASSERT_TRUE(ok(open)) << contract::Write(open);
  EXPECT_EQ(text(file, "modified"), text(data(open), "modified")) << contract::Write(open);
  EXPECT_TRUE(
      rig.silent(R"({"op":"download_close","transferId":)" + std::to_string(num(data(open), "transferId")) + "}"));
  EXPECT_TRUE(at(byName["sub"], "dir").Bool());
  EXPECT_EQ(num(byName["sub"], "size"), 0);
  SetFileAttributesW(lp(root + "\\sized.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsFilesTest, ADownloadedFileStaysTheUsers) {
  const std::string path = root + "\\report.txt";
  writeFile(path, "0123456789");
  Value v = rig.call(R"({"op":"download_open","id":1,"path":)" + q(path) + "}");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t id = num(data(v), "transferId");
  // While the download is open the person can rename the file and delete it.
  const std::string moved = root + "\\report (old).txt";
  EXPECT_TRUE(MoveFileExW(lp(path).c_str(), lp(moved).c_str(), 0)) << GetLastError();
  EXPECT_TRUE(DeleteFileW(lp(moved).c_str())) << GetLastError();
  v = rig.call(R"({"op":"download_chunk","id":2,"transferId":)" + std::to_string(id) + R"(,"offset":0})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(*base::DecodeBase64(text(data(v), "data")), "0123456789");
}

TEST_F(WindowsFilesTest, NetworkDrivesAreRefusedUnopened) {
  struct {
    const wchar_t* drive;
    const wchar_t* device;
  } drives[] = {
      {L"N:", L"\\Device\\LanmanRedirector\\;N:0000000000000000\\fl-test-server\\share"},
      {L"O:", L"\\??\\UNC\\fl-test-server\\share"},
  };
  for (const auto& d : drives) {
    wchar_t existing[16];
    if (QueryDosDeviceW(d.drive, existing, 16) != 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      GTEST_SKIP() << win::ToUTF8(d.drive) << " is taken here";
    }
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, d.drive, d.device)) {
      GTEST_SKIP() << "drive letters cannot be defined here (error " << GetLastError() << ")";
    }
    const std::string root = win::ToUTF8(d.drive) + "\\";
    for (const std::string& request :
         {R"({"op":"list_dir","id":1,"path":)" + q(root) + "}",
          R"({"op":"download_open","id":1,"path":)" + q(root + "report.txt") + "}",
          R"({"op":"upload_open","id":1,"folder":)" + q(root) + R"(,"name":"x","size":1,"overwrite":false})"}) {
      const Value v = rig.call(request);
      EXPECT_EQ(code(v), "invalid_path") << request << ": " << contract::Write(v);
      EXPECT_NE(text(v, "message").find("leads to a network share"), std::string::npos) << contract::Write(v);
    }
    EXPECT_TRUE(
        DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, d.drive, d.device));
  }
}

// A link on the way to a share is refused from its own reparse data: the
// share is never opened (a server that does not answer would hold the call).
TEST_F(WindowsFilesTest, ALinkToAShareIsRefusedUnopened) {
  const std::string link = root + "\\team";
  DWORD error = 0;
  if (!makeJunction(link, L"\\??\\UNC\\fl-test-server\\share", error)) {
    GTEST_SKIP() << "links cannot be made here (error " << error << ")";
  }
  for (const std::string& request :
       {R"({"op":"list_dir","id":1,"path":)" + q(link) + "}",
        R"({"op":"download_open","id":1,"path":)" + q(link + "\\report.txt") + "}",
        R"({"op":"upload_open","id":1,"folder":)" + q(link) + R"(,"name":"x","size":1,"overwrite":false})"}) {
    const Value v = rig.call(request);
    EXPECT_EQ(code(v), "invalid_path") << request << ": " << contract::Write(v);
  }
  RemoveDirectoryW(lp(link).c_str());
}

// A reparse point's data as the system gives it (Wine makes no links at all:
// its CreateSymbolicLinkW makes nothing, FSCTL_SET_REPARSE_POINT is not
// supported and a Unix link reads as the entry it leads to).
std::string reparseData(DWORD tag, std::wstring_view sub, bool relative) {
  const bool symlink = tag == IO_REPARSE_TAG_SYMLINK;
  std::string names(reinterpret_cast<const char*>(sub.data()), sub.size() * 2);
  names.append(4, '\0');  // the substitute name's end, the empty print name's
  std::string out(16 + (symlink ? 4 : 0), '\0');
  const auto put = [&](std::size_t at, DWORD v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = char(v >> (8 * i));
  };
  put(0, tag, 4);
  put(4, DWORD(out.size() - 8 + names.size()), 2);
  put(10, DWORD(sub.size() * 2), 2);
  put(12, DWORD(sub.size() * 2 + 2), 2);
  if (symlink) put(16, relative ? 1 : 0, 4);
  return out + names;
}

// The links on a path's way are read from their reparse data, here handed
// in: a link to a share or to a device the walk does not know, one inside a
// volume reached by its GUID, a relative one, a chain too long, are refused
// before anything is opened; a path without links is not.
TEST_F(WindowsFilesTest, LinksAreReadFromTheirReparseData) {
  const std::wstring volume = L"\\\\?\\Volume{0b1e5d4c-0000-0000-0000-100000000000}";
  std::map<std::string, std::string> links = {
      {root + "\\team",
       reparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\GLOBALROOT\\Device\\Mup\\fl-test-server\\share", false)},
      {root + "\\mnt",
       reparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\", false)},
      {win::ToUTF8(volume) + "\\inside",
       reparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\UNC\\fl-test-server\\share", false)},
      {root + "\\rel", reparseData(IO_REPARSE_TAG_SYMLINK, win::ToWide("..\\" + baseName(root) + "\\team"), true)},
      {root + "\\pipe", reparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\pipe\\fl-test", false)},
  };
  for (int i = 0; i < 9; ++i) {
    links[root + "\\c" + std::to_string(i)] =
        reparseData(IO_REPARSE_TAG_SYMLINK, win::ToWide("\\??\\" + root + "\\c" + std::to_string(i + 1)), false);
  }
  std::map<std::string, std::string> byName;
  for (const auto& [at, data] : links) byName[lowerText(at)] = data;
  std::vector<std::string> asked;
  WindowsVolumeCalls calls = SystemVolumeCalls();
  calls.ReparseData = [&](const std::wstring& path) -> std::optional<std::string> {
    std::string p = win::ToUTF8(path);
    asked.push_back(p);
    if (p.starts_with("\\\\?\\") && p.size() > 5 && p[5] == ':') p.erase(0, 4);
    auto it = byName.find(lowerText(p));
    if (it == byName.end()) return std::nullopt;
    return it->second;
  };
  rig.host.Files = NewWindowsFileSystem(calls);
  for (const std::string& path : {root + "\\team", root + "\\mnt\\inside\\x", root + "\\rel\\y", root + "\\pipe",
                                  root + "\\c0\\z"}) {
    for (const std::string& request :
         {R"({"op":"list_dir","id":1,"path":)" + q(path) + "}",
          R"({"op":"download_open","id":1,"path":)" + q(path + "\\report.txt") + "}",
          R"({"op":"upload_open","id":1,"folder":)" + q(path) + R"(,"name":"x","size":1,"overwrite":false})"}) {
      const Value v = rig.call(request);
      EXPECT_EQ(code(v), "invalid_path") << request << ": " << contract::Write(v);
      EXPECT_NE(text(v, "message").find("leads to a network share"), std::string::npos) << contract::Write(v);
    }
  }
  // Inside the volume, by the volume's own name.
  EXPECT_NE(std::find(asked.begin(), asked.end(), win::ToUTF8(volume) + "\\inside"), asked.end());
  // Eight links of the chain are still followed.
  EXPECT_TRUE(ok(rig.call(R"({"op":"list_dir","id":1,"path":)" + q(root) + "}")));
  EXPECT_EQ(code(rig.call(R"({"op":"list_dir","id":1,"path":)" + q(root + "\\c1") + "}")), "not_found");
}

// A handle opened on a remote volume is refused, whatever the walk made of
// the way there.
TEST_F(WindowsFilesTest, ARemoteVolumeIsRefusedOnceOpened) {
  const std::string away = root + "\\far";
  ASSERT_TRUE(CreateDirectoryW(lp(away).c_str(), nullptr));
  writeFile(away + "\\report.txt", "remote");
  WindowsVolumeCalls calls = SystemVolumeCalls();
  int refused = 0;
  calls.Remote = [&](HANDLE h) -> base::Result<bool> {
    wchar_t name[1024] = {};
    const DWORD n = GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const bool remote = n > 0 && n < 1024 && lowerText(win::ToUTF8(name)).find("\\far") != std::string::npos;
    refused += remote;
    return remote;
  };
  rig.host.Files = NewWindowsFileSystem(calls);
  for (const std::string& request :
       {R"({"op":"list_dir","id":1,"path":)" + q(away) + "}",
        R"({"op":"download_open","id":1,"path":)" + q(away + "\\report.txt") + "}",
        R"({"op":"upload_open","id":1,"folder":)" + q(away) + R"(,"name":"x","size":1,"overwrite":false})"}) {
    const Value v = rig.call(request);
    EXPECT_EQ(code(v), "invalid_path") << request << ": " << contract::Write(v);
    EXPECT_NE(text(v, "message").find("leads to a network share"), std::string::npos) << contract::Write(v);
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(ok(rig.call(R"({"op":"list_dir","id":1,"path":)" + q(root) + "}")));
  EXPECT_EQ(readFile(away + "\\x"), "<missing>");
}

TEST_F(WindowsFilesTest, HeldOpenFiles) {
  const std::string path = root + "\\busy.docx";
  writeFile(path, "old");
  win::Handle held(CreateFileW(lp(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  Value v = rig.call(R"({"op":"download_open","id":1,"path":)" + q(path) + "}");
  EXPECT_EQ(code(v), "file_in_use");
  v = rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(root) +
               R"(,"name":"busy.docx","size":3,"overwrite":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t id = num(data(v), "transferId");
  ASSERT_TRUE(ok(uploadChunk(id, 0, "new")));
  v = uploadFinish(id, "new");
  EXPECT_EQ(code(v), "file_in_use") << contract::Write(v);
  held.Reset();
  EXPECT_EQ(readFile(path), "old");
  v = rig.call(R"({"op":"list_dir","id":4,"path":)" + q(root) + "}");
  for (const auto& e : at(data(v), "entries").Elements()) EXPECT_FALSE(text(e, "name").starts_with(".vor-upload-"));
}

TEST_F(WindowsFilesTest, UploadNeverReplacesWithoutLeave) {
  Value v = rig.call(R"({"op":"upload_open","id":1,"folder":)" + q(root) +
                     R"(,"name":"late.txt","size":3,"overwrite":false})");
  ASSERT_TRUE(ok(v));
  const std::int64_t id = num(data(v), "transferId");
  ASSERT_TRUE(ok(uploadChunk(id, 0, "our")));
  writeFile(root + "\\late.txt", "theirs");
  v = uploadFinish(id, "our");
  EXPECT_EQ(code(v), "exists");
  EXPECT_EQ(readFile(root + "\\late.txt"), "theirs");
}

TEST_F(WindowsFilesTest, Drives) {
  const Value v = rig.call(R"({"op":"drives","id":1})");
  ASSERT_TRUE(ok(v));
  bool fixed = false;
  for (const auto& d : at(data(v), "drives").Elements()) {
    EXPECT_EQ(text(d, "name").size(), 3u);
    if (text(d, "type") == "fixed") fixed = true;
  }
  EXPECT_TRUE(fixed);
}

}  // namespace
}  // namespace fernlight::remotetools
