#include "cmd/kt-fernlight/elevation/elevation_windows.h"
#include "cmd/kt-fernlight/elevation/installer_windows.h"

#include <algorithm>
#include <windows.h>

#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/thread.h"
#include "internal/win/error_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"
#include "internal/base/file_contents_testing.h"

namespace fernlight::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using win::ToUTF8;
using win::ToWide;
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
fs::path fromUTF8(std::string_view s) { return fs::path(ToWide(s)); }

std::string env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? ToUTF8(std::wstring_view(buf, n)) : std::string();
}

std::vector<std::string> splitCommandLine(const std::wstring& line) {
  int argc = 0;
  const win::LocalMemory<wchar_t*> argv(CommandLineToArgvW(line.c_str(), &argc));
  std::vector<std::string> out;
  for (int i = 0; argv && i < argc; ++i) out.push_back(ToUTF8(argv.Get()[i]));
  return out;
}

std::string ownPath() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  return ToUTF8(std::wstring_view(buf, n));
}

void signal(const wchar_t* envName) {
  const std::string name = env(envName);
  if (name.empty()) return;
  const win::Handle e(OpenEventW(EVENT_MODIFY_STATE, FALSE, ToWide(name).c_str()));
  if (e) SetEvent(e.Get());
}

// The PowerShell single-quoted literal after "-LiteralPath " in a command, read as
// PowerShell reads it (only the quote characters the tests use).
std::string literalPath(const std::string& cmd) {
  size_t pos = cmd.find("-LiteralPath '");
  if (pos == std::string::npos) return {};
  pos += 14;
  auto quoteAt = [&](size_t i) -> size_t {
    if (i < cmd.size() && cmd[i] == '\'') return 1;
    if (cmd.compare(i, 3, "\u2019") == 0) return 3;
    return 0;
  };
  std::string out;
  while (pos < cmd.size()) {
    if (size_t q = quoteAt(pos)) {
      size_t q2 = quoteAt(pos + q);
      if (!q2) return out;
      out += cmd.substr(pos + q, q2);
      pos += q + q2;
    } else {
      out += cmd[pos++];
    }
  }
  return {};
}

// The test program doubles as the children that runAs starts: a program that exits
// with a code, one that reports its arguments, the administrator copy and a stand-in
// for Windows PowerShell.
int childMain(const std::vector<std::string>& a) {
  if (a.size() >= 3 && a[1] == "--fl-exit") return std::stoi(a[2]);
  if (a.size() >= 3 && a[1] == "--fl-echo-args") {
    std::ofstream out(fromUTF8(a[2]), std::ios::binary);
    for (size_t i = 3; i < a.size(); ++i) out << a[i] << '\n';
    return 0;
  }
  if (a.size() == 5 && a[1] == "-handover" && a[3] == "-log") {
    // A copy held back by the test reads the file only once it is let go.
    if (const std::string hold = env(L"FL_TEST_HOLD"); !hold.empty()) {
      const win::Handle release(OpenEventW(SYNCHRONIZE, FALSE, ToWide(hold).c_str()));
      if (release) WaitForSingleObject(release.Get(), 30000);
    }
    auto h = readHandover(a[2]);
    {
      std::ofstream out(fromUTF8(a[4]), std::ios::binary);
      out << (h ? handoverJSON(*h) : "error: " + h.error().Text());
    }
    signal(L"FL_TEST_DONE");
    return 0;
  }
  if (a.size() >= 2 && a[1] == "-NoProfile") {
    const bool argsOK = a.size() == 6 && a[2] == "-ExecutionPolicy" && a[3] == "Bypass" && a[4] == "-Command";
    if (!argsOK) return 91;
    const std::string cmd = a[5];
    std::ofstream(fromUTF8(env(L"FL_TEST_OUT")), std::ios::binary) << cmd;
    const std::string keyPath = literalPath(cmd);
    if (base::FileContents(fromUTF8(keyPath)) != env(L"FL_TEST_KEY")) return 90;
    if (env(L"FL_TEST_BLOCK").empty()) {
      DeleteFileW(ToWide(keyPath).c_str());
    } else {
      signal(L"FL_TEST_STARTED");
      const win::Handle release(OpenEventW(SYNCHRONIZE, FALSE, ToWide(env(L"FL_TEST_RELEASE")).c_str()));
      if (release) WaitForSingleObject(release.Get(), 30000);
    }
    return std::stoi(env(L"FL_TEST_EXIT"));
  }
  return -1;
}

const int childExit = [] {
  std::vector<std::string> a = splitCommandLine(GetCommandLineW());
  if (a.size() >= 2 && !a[1].starts_with("--gtest")) {
    const int code = childMain(a);
    if (code >= 0) ExitProcess(UINT(code));
  }
  return 0;
}();

handover sample() {
  return handover{"s-9", "wss://gw.example/ws", "tok", "https://help.example", "Ana", "https://a.example/install.ps1"};
}

std::vector<std::string> handoverFilesInTemp() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fromUTF8(*tempFolder()))) {
    const std::string name = utf8(e.path().filename());
    if (name.starts_with("kvt-handover-")) out.push_back(name);
  }
  return out;
}

// The handover files now in the temporary folder that were not there before: other
// test programs share the folder and make and remove theirs meanwhile.
std::vector<std::string> newHandoverFiles(const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (std::string& name : handoverFilesInTemp()) {
    if (std::find(before.begin(), before.end(), name) == before.end()) out.push_back(std::move(name));
  }
  return out;
}

class eventHandle {
 public:
  explicit eventHandle(const std::wstring& name) : h_(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  HANDLE Get() const { return h_.Get(); }

 private:
  win::Handle h_;
};

// Sets an environment variable for one test and puts the old value back.
class scopedEnv {
 public:
  scopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
    wchar_t buf[4096];
    const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
    had_ = n > 0 && n < 4096;
    if (had_) old_.assign(buf, n);
    SetEnvironmentVariableW(name, ToWide(value).c_str());
  }
  ~scopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(WhoAmI, SessionAndUserSID) {
  auto id = whoAmI();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_GT(id->SessionID, 0u);
  EXPECT_THAT(id->SID, ::testing::StartsWith("S-1-5-"));
  // Wine's user is an administrator with an elevated token.
  EXPECT_TRUE(processElevated());
}

TEST(SystemRandom, FillsFromTheSystemSource) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_FALSE(systemRandom().Fill(a));
  ASSERT_FALSE(systemRandom().Fill(b));
  EXPECT_NE(a, b);
}

TEST(HandoverFileWindows, RoundTripInTheTemporaryFolder) {
  auto folder = tempFolder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->ends_with('\\')) << *folder;

  auto path = writeHandover(sample());
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(path->starts_with(*folder)) << *path;
  const std::string name = path->substr(folder->size());
  EXPECT_TRUE(name.starts_with("kvt-handover-") && name.ends_with(".json")) << name;

  // Only this user may use it, whatever the folder would have given.
  PACL dacl = nullptr;
  win::LocalMemory<void> sd;
  ASSERT_EQ(GetNamedSecurityInfoW(ToWide(*path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, sd.Put()),
            DWORD(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  // Wine derives the entries from the Unix mode and names the local system account
  // beside the user; no one else may appear.
  auto id = whoAmI();
  ASSERT_TRUE(id);
  bool userAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    win::LocalMemory<wchar_t> sid;
    ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, sid.Put()));
    const std::string text = ToUTF8(sid.Get());
    if (text == id->SID) {
      userAllowed = true;
    } else {
      EXPECT_EQ(text, "S-1-5-18") << "entry " << i << " lets someone else read the handover";
    }
  }
  EXPECT_TRUE(userAllowed);

  auto got = readHandover(*path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, sample());
  EXPECT_FALSE(fs::exists(fromUTF8(*path)));
  auto again = readHandover(*path);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr(*path));
}

class fixedRandom final : public RandomSource {
 public:
  base::Error Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0x42;
    return {};
  }
};

TEST(HandoverFileWindows, ANameIsNeverOpenedTwice) {
  fixedRandom same;
  auto first = writeHandoverIn(*tempFolder(), sample(), same);
  ASSERT_TRUE(first) << first.error().Text();
  handover other = sample();
  other.Token = "replaced";
  auto second = writeHandoverIn(*tempFolder(), other, same);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(errFileExists)) << second.error().Text();
  auto got = readHandover(*first);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "tok");
}

TEST(HandoverFileWindows, OverTheLimitIsDeletedAllTheSame) {
  handover big = sample();
  big.Technician.assign(maxHandoverBytes, 'x');
  auto path = writeHandover(big);
  ASSERT_TRUE(path);
  EXPECT_FALSE(readHandover(*path));
  EXPECT_FALSE(fs::exists(fromUTF8(*path)));
}

TEST(HandoverFileWindows, AReparsePointIsRefusedAndRemoved) {
  const fs::path dir = fromUTF8(*tempFolder()) / ("fl-reparse-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path target = dir / "target.json";
  std::ofstream(target, std::ios::binary) << handoverJSON(sample());
  const fs::path link = dir / "kvt-handover-1.json";
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    const DWORD err = GetLastError();
    fs::remove_all(dir);
    GTEST_SKIP() << "no symbolic links here (error " << err << ")";
  }
  const DWORD attrs = GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the link made is not a reparse point here";
  }
  auto got = readHandover(utf8(link));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("not a plain file"));
  EXPECT_EQ(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(base::FileContents(target), handoverJSON(sample()));
  fs::remove_all(dir);
}

TEST(QuoteArgWindows, CommandLineToArgvWGivesTheArgumentsBack) {
  const std::vector<std::string> args{"",         "plain",          "two words",       "tab\there",  R"(say "hi")",
                                      R"(a\"b)",  R"(C:\My Logs\)", R"(C:\My Logs\\)", R"(\\srv\x)", R"(")",
                                      R"(\" "\)", "\"\"",           "ünï cødé ‘q’",    R"(x\)",      "-log"};
  const std::string line = "prog.exe " + joinArgs(args);
  std::vector<std::string> got = splitCommandLine(ToWide(line));
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());
  EXPECT_EQ(got, args) << line;
}

TEST(RunAs, StartsAProgramAndGivesItsHandle) {
  auto process = runAs(R"(C:\windows\system32\cmd.exe)", std::vector<std::string>{"/c", "exit 7"}, SW_HIDE);
  ASSERT_TRUE(process) << process.error().Text();
  ASSERT_NE(process->Get(), nullptr);
  ASSERT_EQ(WaitForSingleObject(process->Get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process->Get(), &code));
  EXPECT_EQ(code, 7u);
}

TEST(RunAs, ArgumentsArriveUnchanged) {
  const fs::path out = fromUTF8(*tempFolder()) / ("fl-args-" + std::to_string(GetCurrentProcessId()) + ".txt");
  const std::vector<std::string> passed{
      "-handover", R"(C:\Users\A B\kvt-handover-1.json)", "-log", R"(C:\My Logs\)", R"(a "quoted" \"word\")", ""};
  std::vector<std::string> args{"--fl-echo-args", utf8(out)};
  args.insert(args.end(), passed.begin(), passed.end());
  auto process = runAs(ownPath(), args, SW_HIDE);
  ASSERT_TRUE(process) << process.error().Text();
  ASSERT_EQ(WaitForSingleObject(process->Get(), 30000), WAIT_OBJECT_0);
  std::string want;
  for (const auto& a : passed) want += a + "\n";
  EXPECT_EQ(base::FileContents(out), want);
  fs::remove(out);
}

TEST(RunAs, AMissingProgramIsAShellError) {
  auto process = runAs(R"(C:\no\such\program.exe)", {}, SW_HIDE);
  ASSERT_FALSE(process);
  EXPECT_FALSE(process.error().Is(errNotAllowed));
  EXPECT_THAT(process.error().Text(), ::testing::StartsWith("ShellExecuteEx: "));
  ASSERT_NE(process.error().As<win::Win32Error>(), nullptr);
}

TEST(Relaunch, ACopyThatDoesNotStartLeavesNoHandoverFile) {
  const auto before = handoverFilesInTemp();
  windowsElevator elevator({}, R"(C:\no\such\kt-fernlight.exe)", {});
  base::Error e = elevator.Relaunch(sample());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("ShellExecuteEx"));
  EXPECT_EQ(handoverFilesInTemp(), before);
}

TEST(Relaunch, TheCopyReadsTheHandoverAndItIsGone) {
  const fs::path out = fromUTF8(*tempFolder()) / ("fl-relaunch-" + std::to_string(GetCurrentProcessId()) + ".txt");
  const std::wstring eventName = L"fl-relaunch-done-" + std::to_wstring(GetCurrentProcessId());
  eventHandle done(eventName);
  scopedEnv e(L"FL_TEST_DONE", ToUTF8(eventName));
  const auto before = handoverFilesInTemp();

  auto log = std::make_shared<base::MemoryLogWriter>();
  windowsElevator elevator(base::Logger::Text(log), ownPath(), {"-log", utf8(out)});
  ASSERT_FALSE(elevator.Relaunch(sample()));
  ASSERT_EQ(WaitForSingleObject(done.Get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(base::FileContents(out), handoverJSON(sample()));
  EXPECT_EQ(handoverFilesInTemp(), before);
  ASSERT_EQ(log->Records().size(), 1u);
  EXPECT_THAT(log->Records()[0], HasSubstr("started again as administrator; waiting for it to take over"));
  fs::remove(out);
}

// The threads of this process, as the system counts them.
int processThreads() {
  const win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int n = 0;
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  return n;
}

// The handover file holds the session's token: it must not outlive this process,
// even when the copy has not read it yet. Ending the elevator, by dropping it or by
// closing it first, takes the file and the thread that watches the copy with it.
TEST(Relaunch, EndingTheElevatorBeforeTheCopyReadsRemovesTheHandover) {
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed, then dropped" : "dropped");
    const std::string id = std::to_string(GetCurrentProcessId()) + (closeFirst ? "-closed" : "-dropped");
    const fs::path out = fromUTF8(*tempFolder()) / ("fl-relaunch-" + id + ".txt");
    const std::wstring doneName = L"fl-relaunch-done-" + ToWide(id), holdName = L"fl-relaunch-hold-" + ToWide(id);
    eventHandle done(doneName), hold(holdName);
    scopedEnv d(L"FL_TEST_DONE", ToUTF8(doneName)), h(L"FL_TEST_HOLD", ToUTF8(holdName));
    const auto before = handoverFilesInTemp();
    const int threadsBefore = processThreads(), runningBefore = base::RunningThreads();
    {
      windowsElevator elevator({}, ownPath(), {"-log", utf8(out)});
      ASSERT_FALSE(elevator.Relaunch(sample()));
      EXPECT_EQ(newHandoverFiles(before).size(), 1u) << "the copy has the file to read";
      if (closeFirst) {
        elevator.Close();
        EXPECT_TRUE(newHandoverFiles(before).empty()) << "closing removes the handover";
        EXPECT_EQ(processThreads(), threadsBefore) << "closing ends the watch on the copy";
      }
    }
    EXPECT_TRUE(newHandoverFiles(before).empty()) << "the handover file outlived the elevator";
    EXPECT_EQ(base::RunningThreads(), runningBefore);
    EXPECT_EQ(processThreads(), threadsBefore) << "a thread of the elevator outlived it";

    // The copy, let go now, finds nothing to read.
    ASSERT_TRUE(SetEvent(hold.Get()));
    ASSERT_EQ(WaitForSingleObject(done.Get(), 30000), WAIT_OBJECT_0);
    EXPECT_THAT(base::FileContents(out), ::testing::StartsWith("error: open "));
    fs::remove(out);
  }
}

// Install with a stand-in PowerShell: the test program copied to where the system's
// PowerShell lies under a SystemRoot of its own, and a temporary folder whose name
// holds single quotes.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("fl-install-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(base_);
    const fs::path ps = base_ / "root" / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(ps);
    ASSERT_TRUE(CopyFileW(ToWide(ownPath()).c_str(), (ps / "powershell.exe").c_str(), FALSE));
    temp_ = base_ / fromUTF8("O'Brien\u2019s temp");
    fs::create_directories(temp_);
    root_.emplace(L"SystemRoot", utf8(base_ / "root"));
    tmp_.emplace(L"TMP", utf8(temp_));
    out_.emplace(L"FL_TEST_OUT", utf8(base_ / "command.txt"));
    key_.emplace(L"FL_TEST_KEY", key);
  }
  void TearDown() override {
    key_.reset();
    out_.reset();
    tmp_.reset();
    root_.reset();
    // A stand-in PowerShell released at the end of a test may still be exiting, and
    // its image cannot be deleted until it has.
    std::error_code ec;
    for (int i = 0; i < 200; i++) {
      fs::remove_all(base_, ec);
      if (!ec) break;
      Sleep(50);
    }
    EXPECT_FALSE(ec) << ec.message();
  }
  size_t keyFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(temp_)) n += utf8(e.path().filename()).starts_with("kvt-key-");
    return n;
  }

  const std::string key = std::string(siteKeyPrefix) + "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
  const std::string url = "https://agents.example.com:8443/install.ps1";
  fs::path base_, temp_;
  std::optional<scopedEnv> root_, tmp_, out_, key_;
};

TEST_F(InstallTest, RunsPowerShellWithTheKeyFileAndTheScriptsExitCode) {
  auto log = std::make_shared<base::MemoryLogWriter>();
  windowsInstaller installer(base::Logger::Text(log));
  {
    scopedEnv code(L"FL_TEST_EXIT", "0");
    EXPECT_FALSE(installer.Install(base::Context(), url, key));
  }
  const std::string cmd = base::FileContents(base_ / "command.txt");
  std::string folderLiteral = powershellLiteral(utf8(temp_) + "\\");
  folderLiteral.pop_back();  // the key file's name follows inside the literal
  EXPECT_THAT(cmd, HasSubstr("-LiteralPath " + folderLiteral + "kvt-key-"));
  EXPECT_THAT(cmd, HasSubstr("DownloadData('" + url + "')"));
  EXPECT_EQ(cmd.find(key), std::string::npos) << "the key is never on a command line";
  EXPECT_EQ(keyFiles(), 0u);
  {
    scopedEnv code(L"FL_TEST_EXIT", std::to_string(unsignedScriptExitCode));
    base::Error e = installer.Install(base::Context(), url, key);
    EXPECT_EQ(e.Text(), "the install script ended with code " + std::to_string(unsignedScriptExitCode));
  }
  EXPECT_EQ(keyFiles(), 0u);
  ASSERT_EQ(log->Records().size(), 2u);
  EXPECT_THAT(log->Records()[0], HasSubstr("msg=\"install script finished\" exitCode=0"));
}

TEST_F(InstallTest, RefusedBeforeAnythingIsWrittenOrStarted) {
  windowsInstaller installer({});
  scopedEnv code(L"FL_TEST_EXIT", "0");
  const std::pair<std::string, std::string> cases[] = {
      {"http://agents.example.com/install.ps1", key},
      {"https://agents.example.com/other.ps1", key},
      {"https://agents.example.com/install.ps1?x", key},
      {url, key.substr(0, key.size() - 1)},
      {url, key + "A"},
      {url, key.substr(0, key.size() - 1) + "+"},
      {url, key.substr(0, key.size() - 1) + "/"},
  };
  for (const auto& [u, k] : cases) {
    EXPECT_TRUE(installer.Install(base::Context(), u, k)) << u << " " << k;
  }
  EXPECT_FALSE(fs::exists(base_ / "command.txt"));
  EXPECT_EQ(keyFiles(), 0u);
}

TEST_F(InstallTest, AnEndedContextStopsTheWaitAndTheKeyFileGoes) {
  const std::wstring started = L"fl-install-started-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring release = L"fl-install-release-" + std::to_wstring(GetCurrentProcessId());
  eventHandle startedEvent(started), releaseEvent(release);
  scopedEnv code(L"FL_TEST_EXIT", "0"), block(L"FL_TEST_BLOCK", "1"), s(L"FL_TEST_STARTED", ToUTF8(started)),
      r(L"FL_TEST_RELEASE", ToUTF8(release));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    WaitForSingleObject(startedEvent.Get(), 30000);
    cancel();
  });
  windowsInstaller installer({});
  base::Error e = installer.Install(ctx, url, key);
  canceller.join();
  EXPECT_TRUE(e.Is(base::ErrCanceled)) << e.Text();
  EXPECT_EQ(keyFiles(), 0u);
  SetEvent(releaseEvent.Get());
}

}  // namespace
}  // namespace fernlight::app
