// The chat data folder: which folder the child accepts, its removal and its rights.
#include "cmd/kt-fernlight/chat/chat_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/fake_clock.h"
#include "internal/base/thread.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fernlight::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChatDataDir, WhichFolderTheChildAccepts) {
#ifdef _WIN32
  const std::string temp = "C:\\Users\\p\\AppData\\Local\\Temp\\";
  const std::string sep = "\\";
#else
  const std::string temp = "/tmp/";
  const std::string sep = "/";
#endif
  struct tc {
    std::string path;
    bool ok;
  } cases[] = {
      {temp + "VarnaskFernlightChat-1234", true},
      {temp + "VarnaskFernlightChat-", true},
      {temp + "VarnaskFernlightChat-9" + sep, true},
      {temp + "sub" + sep + "VarnaskFernlightChat-1234", false},
      {temp + "sub" + sep + ".." + sep + "VarnaskFernlightChat-1234", true},
      {temp + "OtherChat-1234", false},
      {temp + "VarnaskFernlightChat-1" + sep + "..", false},
      {"VarnaskFernlightChat-1234", false},
      {"", false},
  };
  for (const tc& c : cases) EXPECT_EQ(chatDataDirOKIn(c.path, temp), c.ok) << c.path;
  EXPECT_TRUE(chatDataDirOK(chatDataDir()));
  EXPECT_EQ(fs::path(chatDataDir()).filename().string(),
#ifdef _WIN32
            "VarnaskFernlightChat-" + std::to_string(GetCurrentProcessId()));
#else
            "VarnaskFernlightChat-" + std::to_string(::getpid()));
#endif
}

TEST(ChatDataDir, TheChildRefusesAnythingButOneGoodFolder) {
  const std::string good = chatDataDir();
  const std::vector<std::vector<std::string>> bad = {
      {}, {good, good}, {"-log"}, {(fs::path(good) / "VarnaskFernlightChat-1").string()}};
  for (const auto& args : bad) EXPECT_EQ(runChatWindow(args), 2) << args.size();
}

TEST(RemoveChatData, RetriesEvery250msWithinTheBudget) {
  auto clock = std::make_shared<base::FakeClock>();
  std::atomic<int> removals{0};
  std::atomic<bool> gone{false};
  base::Thread t("remover", [&] {
    removeChatDataWith(
        "d", 1s, clock,
        [&](const std::string&) {
          ++removals;
          return base::NewError("in use");
        },
        [&](const std::string&) { return true; });
    gone = true;
  });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->BlockUntilPending(1));
    clock->Advance(250ms);
  }
  t.Join();
  EXPECT_TRUE(gone);
  EXPECT_EQ(removals, 5);  // at 0, 250, 500, 750 and 1000 ms
}

TEST(RemoveChatData, AFolderThatNeverExistedEndsAtOnce) {
  auto clock = std::make_shared<base::FakeClock>();
  int removals = 0;
  removeChatDataWith(
      "d", 5s, clock,
      [&](const std::string&) {
        ++removals;
        return base::Error();
      },
      [](const std::string&) { return false; });
  EXPECT_EQ(removals, 1);
  const std::string missing = (fs::temp_directory_path() / "VarnaskFernlightChat-none-here").string();
  EXPECT_FALSE(removeTree(missing));
}

struct scratch {
  scratch() {
    root = fs::temp_directory_path() /
           ("fl-chatdata-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

bool folderLink(const fs::path& link, const fs::path& target) {
#ifdef _WIN32
  return CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

TEST(RemoveChatData, LinksAreRemovedNeverFollowed) {
  scratch s;
  const fs::path outside = s.root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  const fs::path dir = s.root / "VarnaskFernlightChat-1";
  fs::create_directories(dir / "EBWebView" / "Default");
  std::ofstream(dir / "EBWebView" / "Default" / "Cookies") << "x";
  if (!folderLink(dir / "EBWebView" / "link", outside)) GTEST_SKIP() << "this system makes no folder links";
  ASSERT_FALSE(removeTree(dir.string()));
  EXPECT_FALSE(pathExists(dir.string()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // The folder itself as a link: the link goes, its target stays.
  ASSERT_TRUE(folderLink(dir, outside));
  ASSERT_FALSE(removeTree(dir.string()));
  EXPECT_FALSE(pathExists(dir.string()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(MakeChatDataDir, ForTheUserAloneAndNeverThroughALink) {
  scratch s;
  const fs::path outside = s.root / "outside";
  fs::create_directories(outside);
  const fs::path dir = s.root / "VarnaskFernlightChat-2";
  ASSERT_FALSE(makeChatDataDir(dir.string()));
  ASSERT_FALSE(makeChatDataDir(dir.string()));  // ours already: kept
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
#ifdef _WIN32
  // Only this user may use it. Windows keeps the descriptor as given (one entry,
  // inherited by what the web view puts inside); Wine derives one from the Unix
  // mode and names the local system account beside the owner, so the check is
  // that no one else may use the folder.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &size));
  CloseHandle(token);
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(systemSid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
  bool userAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
    if (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) {
      userAllowed = true;
    } else {
      EXPECT_TRUE(EqualSid(sid, systemSid)) << "entry " << i << " lets someone else use the folder";
    }
  }
  EXPECT_TRUE(userAllowed);
  LocalFree(sd);
#else
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  fs::remove(dir);
  if (!folderLink(dir, outside)) GTEST_SKIP() << "this system makes no folder links";
  ASSERT_FALSE(makeChatDataDir(dir.string()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));  // a folder of its own now, not the link
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace fernlight::app
