#include "internal/remotetools/files/rules.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/remotetools/processes/processes.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

constexpr std::string_view kNetwork = "network and device paths are not accepted; use a drive letter path";
constexpr std::string_view kDrive = "path must start with a drive letter, like C:\\";
constexpr std::string_view kStream = "alternate data streams are not accepted";
constexpr std::string_view kChar = "path contains a character Windows does not allow";
constexpr std::string_view kDotSpace = "a path part may not end in a dot or a space";
constexpr std::string_view kLength = "path must be 1 to 1024 characters";

struct syntaxCase {
  std::string path;
  std::string want;  // the clean form, or the refusal
  bool ok;
};

TEST(PathSyntaxTest, EscapeCorpus) {
  const Rules rules;
  std::string longOK = "C:\\" + std::string(1021, 'a');
  std::string longBad = longOK + "a";
  std::string twoByte = "C:\\";
  for (int i = 0; i < 1021; ++i) twoByte += "\xc3\xa9";
  const syntaxCase cases[] = {
      // Accepted, in clean form.
      {"c:/Users//bob/", "c:\\Users\\bob", true},
      {"C:", "C:\\", true},
      {"C:\\", "C:\\", true},
      {"C:\\a\\..\\..", "C:\\", true},
      {"C:\\a\\..\\..\\..\\Windows", "C:\\Windows", true},
      {"C:\\a\\.\\b", "C:\\a\\b", true},
      {"C:/a\\b/c", "C:\\a\\b\\c", true},
      {longOK, longOK, true},
      {twoByte, twoByte, true},
      {"C:\\COM10\\LPT0.txt", "C:\\COM10\\LPT0.txt", true},
      {"C:\\console\\nullable.txt", "C:\\console\\nullable.txt", true},
      {"C:\\PROGRA~1\\x", "C:\\PROGRA~1\\x", true},  // a short alias is judged again after resolving
      // Length and NUL.
      {"", std::string(kLength), false},
      {longBad, std::string(kLength), false},
      {std::string("C:\\a\0b", 6), std::string(kLength), false},
      // Network shares and device namespaces, in every spelling.
      {"\\\\server\\share\\x", std::string(kNetwork), false},
      {"//server/share", std::string(kNetwork), false},
      {"\\/server\\share", std::string(kNetwork), false},
      {"/\\server\\share", std::string(kNetwork), false},
      {"\\\\?\\C:\\x", std::string(kNetwork), false},
      {"\\\\?\\UNC\\server\\share", std::string(kNetwork), false},
      {"\\\\.\\C:\\x", std::string(kNetwork), false},
      {"\\\\.\\PhysicalDrive0", std::string(kNetwork), false},
      {"//?/C:/x", std::string(kNetwork), false},
      {"\\??\\C:\\x", std::string(kDrive), false},
      // Relative, drive-relative and rooted paths.
      {"C:x", std::string(kDrive), false},
      {"C:folder\\x", std::string(kDrive), false},
      {"x\\y", std::string(kDrive), false},
      {"\\Windows", std::string(kDrive), false},
      {"..\\x", std::string(kDrive), false},
      {"1:\\x", std::string(kDrive), false},
      {"\xc3\xa9:\\x", std::string(kDrive), false},
      // Alternate data streams.
      {"C:\\a\\file.txt:extra", std::string(kStream), false},
      {"C:\\a\\file.txt::$DATA", std::string(kStream), false},
      {"C:\\a:b\\c", std::string(kStream), false},
      // Characters Windows does not allow.
      {"C:\\a*", std::string(kChar), false},
      {"C:\\a?b", std::string(kChar), false},
      {"C:\\a\tb", std::string(kChar), false},
      {"C:\\a\"b", std::string(kChar), false},
      {"C:\\a<b>", std::string(kChar), false},
      {"C:\\a|b", std::string(kChar), false},
      // Trailing dots and blanks, which Windows would drop.
      {"C:\\a.\\b", std::string(kDotSpace), false},
      {"C:\\a \\b", std::string(kDotSpace), false},
      {"C:\\a\\b...", std::string(kDotSpace), false},
      {"C:\\a\\b. .", std::string(kDotSpace), false},
      {"C:\\...", std::string(kDotSpace), false},
      // Device names anywhere in the path, with and without extensions.
      {"C:\\con", "\"con\" is a reserved device name", false},
      {"C:\\CON\\x", "\"CON\" is a reserved device name", false},
      {"C:\\a\\nul.txt", "\"nul.txt\" is a reserved device name", false},
      {"C:\\a\\Aux.tar.gz\\b", "\"Aux.tar.gz\" is a reserved device name", false},
      {"C:\\a\\prn", "\"prn\" is a reserved device name", false},
      {"C:\\COM1", "\"COM1\" is a reserved device name", false},
      {"C:\\a\\lpt9.log", "\"lpt9.log\" is a reserved device name", false},
      {"C:\\a\\nul .txt", "\"nul .txt\" is a reserved device name", false},
      {"C:\\a\\COM\xc2\xb9", "\"COM\xc2\xb9\" is a reserved device name", false},
      {"C:\\a\\CONIN$", "\"CONIN$\" is a reserved device name", false},
  };
  for (const auto& c : cases) {
    auto got = rules.Syntax(c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrBadRequest));
      EXPECT_EQ(stripBadRequest(got.error().Text()), c.want) << c.path;
    }
  }
}

TEST(PathSyntaxTest, NotWindows) {
  Rules rules;
  rules.Windows = false;
  EXPECT_EQ(stripBadRequest(rules.Syntax("a/b").error().Text()), "path must be absolute");
  EXPECT_TRUE(rules.Syntax("/a/b"));
}

TEST(PathFormTest, CleanParentBase) {
  EXPECT_EQ(parentPath("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(parentPath("C:\\a"), "C:\\");
  EXPECT_EQ(parentPath("C:\\"), "C:\\");
  EXPECT_EQ(baseName("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(joinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(joinPath("C:\\a", "x"), "C:\\a\\x");
  EXPECT_EQ(lowerText("C:\\\xc3\x89T\xc3\xa9\\\xd0\x94"), "c:\\\xc3\xa9t\xc3\xa9\\\xd0\xb4");
}

Rules agentRules() {
  Rules r;
  r.NoAccess = {"C:\\ProgramData\\Tovrane"};
  r.ReadOnly = {"C:\\Program Files\\Tovrane Agent"};
  r.NoRemove = {"C:\\Windows", "C:\\ProgramData", "C:\\Users"};
  r.OwnPID = 4242;
  return r;
}

TEST(PathAllowedTest, Folders) {
  const Rules r = agentRules();
  constexpr std::string_view kNoAccess =
      "This folder holds the agent's own keys and records, so remote tools cannot open or change it.";
  constexpr std::string_view kReadOnly = "This is the agent's install folder. Files here can be read but not changed.";
  constexpr std::string_view kDriveMsg = "A drive itself cannot be deleted or renamed.";
  constexpr std::string_view kSystem = "This is a system folder and cannot be deleted or renamed.";
  constexpr std::string_view kContains =
      "This folder contains the agent's own files, so it cannot be deleted or renamed.";
  struct tc {
    std::string path;
    int mode;
    std::string_view want;  // empty when allowed
  };
  const tc cases[] = {
      {"C:\\PROGRAMDATA\\tovrane\\x", kRead, kNoAccess},
      {"C:\\ProgramData\\Tovrane", kRead, kNoAccess},
      {"C:\\ProgramData\\TovraneX", kRead, ""},
      {"C:\\ProgramData", kRead, ""},
      {"C:\\ProgramData", kRemove, kSystem},
      {"C:\\ProgramData\\Other", kRemove, ""},
      {"D:\\", kRemove, kDriveMsg},
      {"D:", kRemove, kDriveMsg},
      {"C:\\", kWrite, ""},
      {"C:\\Windows\\Temp", kRemove, ""},
      {"C:\\windows", kRemove, kSystem},
      {"C:\\Users", kRemove, kSystem},
      {"C:\\Users\\bob", kRemove, ""},
      {"C:\\Program Files\\Tovrane Agent\\agent.exe", kRead, ""},
      {"C:\\Program Files\\Tovrane Agent\\agent.exe", kWrite, kReadOnly},
      {"C:\\Program Files\\Tovrane Agent", kRemove, kReadOnly},
      {"C:\\Program Files", kRemove, kContains},
      {"C:\\Program Files", kWrite, ""},
  };
  for (const auto& c : cases) {
    auto [code, msg] = r.Allowed(c.path, c.mode);
    EXPECT_EQ(msg, c.want) << c.path << " mode " << c.mode;
    EXPECT_EQ(code, c.want.empty() ? "" : "protected_path") << c.path;
  }
  EXPECT_TRUE(r.under("C:\\ProgramData\\Tovrane\\keys", "C:\\ProgramData\\Tovrane"));
  EXPECT_FALSE(r.under("C:\\ProgramDataX", "C:\\ProgramData"));
  EXPECT_TRUE(r.under("C:\\anything\\at\\all", "C:\\"));
  EXPECT_FALSE(r.under("D:\\x", "C:\\"));
}

TEST(ProcessRulesTest, Critical) {
  const Rules r = agentRules();
  EXPECT_EQ(CriticalProcess(r, 4, "anything"),
            std::make_pair(true, std::string("This is part of Windows itself and cannot be ended.")));
  EXPECT_EQ(CriticalProcess(r, 0, "x").first, true);
  EXPECT_EQ(CriticalProcess(r, 4242, "kt-fernlight.exe").second, "This is the remote tools executor itself.");
  EXPECT_EQ(CriticalProcess(r, 1234, "  LSASS.EXE \t").second,
            "Windows needs this process. Ending it would stop or restart the computer.");
  EXPECT_EQ(CriticalProcess(r, 1234, "launchd").second,
            "macOS needs this process. Ending it would stop the computer or sign the user out.");
  EXPECT_EQ(CriticalProcess(r, 1234, "KT-Agent.exe").second,
            "This is part of the agent. Ending it would take the device out of management.");
  EXPECT_EQ(CriticalProcess(r, 1234, "notepad.exe"), std::make_pair(false, std::string()));
  Rules mac = r;
  mac.Windows = false;
  EXPECT_EQ(CriticalProcess(mac, 1, "x").second, "This is part of macOS itself and cannot be ended.");
  EXPECT_FALSE(CriticalProcess(mac, 4, "x").first);
}

TEST(ProcessRulesTest, Services) {
  EXPECT_EQ(ProtectedService("WinDefend"),
            std::make_pair(true, std::string("This is Microsoft Defender. Security controls cannot be stopped from "
                                             "remote tools.")));
  EXPECT_EQ(ProtectedService("EventLog").second,
            "This is the Windows Event Log. Stopping it would stop the audit trail.");
  EXPECT_EQ(ProtectedService("PlugPlay").second, "Windows cannot run without this service.");
  EXPECT_FALSE(ProtectedService("Spooler").first);
  EXPECT_FALSE(ProtectedService(" windefend").first);  // not trimmed
  EXPECT_TRUE(ProtectedService("com.apple.Finder").first);
}

TEST(DefaultRulesTest, SystemFolders) {
  std::map<std::string, std::string, std::less<>> env = {
      {"ProgramFiles", "C:\\Program Files"}, {"ProgramData", "C:\\ProgramData"}, {"SystemDrive", "C:"}};
  SystemFolders sys{.WindowsDir = "C:\\Windows",
                    .SystemDir = "C:\\Windows\\system32",
                    .Env =
                        [&](std::string_view k) {
                          auto it = env.find(k);
                          return it == env.end() ? std::string() : it->second;
                        },
                    .OwnPID = 77};
  // A folder that resolves elsewhere is held in its real form.
  RealPathFunc real = [](std::string_view p) -> base::Result<std::string> {
    if (p == "C:\\ProgramData\\Tovrane") return std::string("D:\\Moved\\Tovrane");
    return base::Fail(NewSysError("open", std::string(p), "not found", 2));
  };
  const Rules r = DefaultRules({"C:\\ProgramData\\Tovrane"}, {"C:/Tools//"}, sys, real);
  EXPECT_EQ(r.NoAccess, std::vector<std::string>{"D:\\Moved\\Tovrane"});
  EXPECT_EQ(r.ReadOnly, std::vector<std::string>{"C:\\Tools"});
  EXPECT_EQ(r.NoRemove, (std::vector<std::string>{"C:\\Windows", "C:\\Windows\\system32", "C:\\Program Files",
                                                  "C:\\ProgramData", "C:\\Users", "C:\\Windows\\SysWOW64",
                                                  "C:\\Windows\\system32\\drivers", "C:\\Windows\\system32\\config"}));
  EXPECT_EQ(r.OwnPID, 77u);
  env.erase("SystemDrive");
  const Rules noDrive = DefaultRules({}, {}, sys, real);
  EXPECT_EQ(std::count(noDrive.NoRemove.begin(), noDrive.NoRemove.end(), "\\Users"), 0);
}

}  // namespace
}  // namespace fernlight::remotetools
