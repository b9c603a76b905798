#include "internal/remotetools/files/dos_device.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/remotetools/files/rules.h"

namespace fernlight::remotetools {
namespace {

TEST(DosDeviceTest, NetworkDrivesAreKnownByTheirDevice) {
  struct {
    std::string_view target;
    DeviceKind kind;
    char drive;
  } cases[] = {
      {"\\Device\\HarddiskVolume3", DeviceKind::Local, 0},
      {"\\Device\\CdRom0", DeviceKind::Local, 0},
      {"\\Device\\Harddisk1\\DP(1)0-0+6", DeviceKind::Local, 0},
      {"\\Device\\LanmanRedirector\\;Z:000000000001a2b3\\server\\share", DeviceKind::Network, 0},
      {"\\Device\\Mup\\;Y:000000000001a2b3\\server\\share", DeviceKind::Network, 0},
      {"\\Device\\WebDavRedirector\\;W:0000000000012345\\host@SSL\\DavWWWRoot", DeviceKind::Network, 0},
      {"\\Device\\RdpDr\\;T:1\\tsclient\\C", DeviceKind::Network, 0},
      {"\\Device\\MUP", DeviceKind::Network, 0},
      {"\\??\\UNC\\server\\share", DeviceKind::Network, 0},
      {"\\??\\unc\\server", DeviceKind::Network, 0},
      {"\\DosDevices\\UNC\\server\\share", DeviceKind::Network, 0},
      {"\\??\\D:\\work", DeviceKind::OnDrive, 'D'},
      {"\\??\\c:\\", DeviceKind::OnDrive, 'C'},
      {"\\??\\GLOBALROOT\\Device\\Mup\\server\\share", DeviceKind::Network, 0},
      {"\\??\\GLOBALROOT\\Device\\LanmanRedirector\\;Z:0\\server\\share", DeviceKind::Network, 0},
      {"\\GLOBAL??\\GLOBALROOT\\Device\\HarddiskVolume2", DeviceKind::Local, 0},
      {"\\??\\UNCLE\\folder", DeviceKind::Local, 0},
      {"\\Device\\Mupper", DeviceKind::Local, 0},
      {"", DeviceKind::Local, 0},
  };
  for (const auto& c : cases) {
    const DriveDevice d = ClassifyDosDevice(c.target);
    EXPECT_EQ(d.Kind, c.kind) << c.target;
    EXPECT_EQ(d.Drive, c.drive) << c.target;
  }
}

// The links on a path's way are read, never followed, and a share at the end
// of any of them is found before anything is opened there.
TEST(DosDeviceTest, ALinkToAShareIsFoundOnTheWay) {
  const std::map<std::string, LinkTarget> links = {
      {"c:\\users\\bob\\share", {"\\??\\UNC\\fileserver\\public"}},
      {"c:\\users\\bob\\data", {"\\??\\D:\\Data"}},
      {"d:\\data\\remote", {"\\??\\UNC\\nas\\backup"}},
      {"c:\\users\\bob\\up", {"..\\alice\\share", true}},
      {"c:\\users\\alice\\share", {"\\??\\unc\\srv\\s"}},
      {"c:\\users\\bob\\mapped", {"\\??\\N:\\"}},
      {"c:\\users\\bob\\vol", {"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\"}},
      {"\\\\?\\volume{0b1e5d4c-0000-0000-0000-100000000000}\\v", {"\\??\\UNC\\nas\\in-volume"}},
      {"c:\\users\\bob\\local", {"\\??\\C:\\Users\\bob\\Documents"}},
      {"c:\\loop", {"\\??\\C:\\loop"}},
  };
  std::vector<std::string> read;
  const LinkReader reader = [&](std::string_view p) -> std::optional<LinkTarget> {
    read.push_back(std::string(p));
    auto it = links.find(lowerText(p));
    if (it == links.end()) return std::nullopt;
    return it->second;
  };
  const auto isShare = [](char drive) { return drive == 'N'; };
  struct {
    const char* path;
    bool share;
  } cases[] = {
      {"C:\\Users\\bob\\share", true},
      {"C:\\Users\\bob\\share\\report.docx", true},
      {"C:\\Users\\bob\\data\\remote\\x", true},
      {"C:\\Users\\bob\\data\\local", false},
      {"C:\\Users\\bob\\up\\y", true},
      {"C:\\Users\\bob\\mapped\\z", true},
      {"C:\\Users\\bob\\vol\\v", true},
      {"C:\\Users\\bob\\vol\\w", false},
      {"C:\\Users\\bob\\local\\a.txt", false},
      {"C:\\Users\\bob\\Documents", false},
      {"C:\\loop\\x", true},  // a loop of links cannot be judged
      {"C:\\", false},
      {"\\\\server\\share", false},  // the rules refuse these before
  };
  for (const auto& c : cases) {
    read.clear();
    EXPECT_EQ(LeadsToShare(c.path, reader, isShare), c.share) << c.path;
    // Nothing past a share is read.
    for (const auto& p : read) EXPECT_EQ(lowerText(p).find("fileserver"), std::string::npos) << p;
  }
  read.clear();
  EXPECT_FALSE(LeadsToShare("C:\\Users\\bob\\Documents\\a.txt", reader, isShare));
  EXPECT_EQ(read, (std::vector<std::string>{"C:\\Users", "C:\\Users\\bob", "C:\\Users\\bob\\Documents",
                                            "C:\\Users\\bob\\Documents\\a.txt"}));
}

// Every kind of target a link may name: a share however it is named, a device
// the walk cannot judge, a volume by its GUID (read on inside it), and chains
// up to the limit and past it.
TEST(DosDeviceTest, EveryKindOfTargetIsJudged) {
  const std::string vol = "\\\\?\\Volume{0b1e5d4c-0000-0000-0000-100000000000}";
  std::map<std::string, LinkTarget> chain;
  for (int i = 0; i < 9; ++i) {
    chain["c:\\c" + std::to_string(i)] = {"\\??\\C:\\c" + std::to_string(i + 1)};
  }
  struct {
    const char* what;
    std::map<std::string, LinkTarget> links;
    const char* path;
    bool share;
  } cases[] = {
      {"a symbolic link to the share through the object manager's root",
       {{"c:\\data\\s", {"\\??\\GLOBALROOT\\Device\\Mup\\srv\\share\\team"}}},
       "C:\\Data\\s\\a.txt",
       true},
      {"the same in the Win32 form",
       {{"c:\\data\\s", {"\\\\?\\GLOBALROOT\\Device\\Mup\\srv\\share"}}},
       "C:\\Data\\s",
       true},
      {"a redirector's device", {{"c:\\data\\s", {"\\Device\\Mup\\srv\\share"}}}, "C:\\Data\\s\\x", true},
      {"another device", {{"c:\\data\\s", {"\\??\\GLOBALROOT\\Device\\HarddiskVolume2\\x"}}}, "C:\\Data\\s\\x", true},
      {"a named pipe", {{"c:\\data\\s", {"\\??\\pipe\\x"}}}, "C:\\Data\\s", true},
      {"a link whose target cannot be read", {{"c:\\data\\s", {""}}}, "C:\\Data\\s", true},
      {"a volume, then a link inside it to a share",
       {{"c:\\mnt", {"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\"}},
        {lowerText(vol) + "\\data", {"\\??\\UNC\\srv\\s"}}},
       "C:\\mnt\\data\\f",
       true},
      {"a volume, nothing more",
       {{"c:\\mnt", {"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\"}},
        {lowerText(vol) + "\\data", {"\\??\\UNC\\srv\\s"}}},
       "C:\\mnt\\other\\f",
       false},
      {"a volume, then a relative link inside it",
       {{"c:\\mnt", {"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\a"}},
        {lowerText(vol) + "\\a\\up", {"..\\b", true}},
        {lowerText(vol) + "\\b", {"\\??\\UNC\\srv\\s"}}},
       "C:\\mnt\\up\\f",
       true},
      {"a volume, then a link from its root inside it",
       {{"c:\\mnt", {"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\a"}},
        {lowerText(vol) + "\\a\\top", {"\\b", true}},
        {lowerText(vol) + "\\b", {"\\??\\UNC\\srv\\s"}}},
       "C:\\mnt\\top",
       true},
      {"a volume, then a link back to a drive",
       {{"c:\\mnt", {"\\??\\Volume{0b1e5d4c-0000-0000-0000-100000000000}\\"}},
        {lowerText(vol) + "\\n", {"\\??\\N:\\"}}},
       "C:\\mnt\\n\\f",
       true},
      {"a volume not named by a GUID", {{"c:\\mnt", {"\\??\\Volume{..\\..\\pipe}\\"}}}, "C:\\mnt\\f", true},
      {"a volume without its end", {{"c:\\mnt", {"\\??\\Volume{0b1e5d4c"}}}, "C:\\mnt\\f", true},
      {"a link from the drive's root",
       {{"c:\\a\\r", {"\\x", true}}, {"c:\\x", {"\\??\\UNC\\srv\\s"}}},
       "C:\\a\\r",
       true},
      {"a plain drive path", {{"c:\\d", {"D:\\Data"}}, {"d:\\data\\r", {"\\??\\UNC\\srv\\s"}}}, "C:\\d\\r", true},
      {"eight links, all local", chain, "C:\\c1\\x", false},
      {"nine links", chain, "C:\\c0\\x", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> read;
    const LinkReader reader = [&](std::string_view p) -> std::optional<LinkTarget> {
      read.push_back(std::string(p));
      auto it = c.links.find(lowerText(p));
      if (it == c.links.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(LeadsToShare(c.path, reader, [](char d) { return d == 'N'; }), c.share) << c.what;
    if (std::string_view(c.what) == "a volume, nothing more") {
      // Read on inside the volume, each entry by the volume's own name.
      EXPECT_EQ(read, (std::vector<std::string>{"C:\\mnt", vol + "\\other", vol + "\\other\\f"}));
    }
  }
}

// A reparse point's data as the system gives it: tag, length, reserved, the
// substitute and print names' offsets and lengths, a symbolic link's flags,
// then the names.
std::string reparseData(std::uint32_t tag, std::u16string_view sub, std::optional<std::uint32_t> flags) {
  std::string names;
  for (char16_t c : std::u16string(sub) + u'\0') {
    names.push_back(char(c & 0xFF));
    names.push_back(char(c >> 8));
  }
  std::string out;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
  };
  put(tag, 4);
  put(std::uint32_t(8 + (flags ? 4 : 0) + names.size() + 2), 2);
  put(0, 2);
  put(0, 2);
  put(std::uint32_t(sub.size() * 2), 2);
  put(std::uint32_t(names.size()), 2);
  put(0, 2);
  if (flags) put(*flags, 4);
  return out + names + std::string(2, '\0');
}

TEST(DosDeviceTest, ReparseDataNamesTheTarget) {
  const std::string junction = reparseData(kReparseTagMountPoint, u"\\??\\C:\\Data", std::nullopt);
  const std::string link = reparseData(kReparseTagSymlink, u"\\??\\UNC\\srv\\s\u00e9", 0);
  const std::string relative = reparseData(kReparseTagSymlink, u"..\\x", 1);
  struct {
    const char* what;
    std::string data;
    std::optional<std::string> name;
    bool relative;
  } cases[] = {
      {"a junction", junction, "\\??\\C:\\Data", false},
      {"a symbolic link", link, "\\??\\UNC\\srv\\s\xc3\xa9", false},
      {"a relative symbolic link", relative, "..\\x", true},
      {"another kind of reparse point", reparseData(0x8000001B, u"x", std::nullopt), std::nullopt, false},
      {"too short for its head", junction.substr(0, 15), std::nullopt, false},
      {"a name past the data's end", junction.substr(0, 20), "", false},
      {"a name past the length it gives", junction.substr(0, 4) + '\x04' + junction.substr(5), "", false},
      {"a symbolic link without its flags", link.substr(0, 18), "", false},
  };
  for (const auto& c : cases) {
    const std::optional<LinkTarget> t = ParseReparseData(c.data);
    ASSERT_EQ(t.has_value(), c.name.has_value()) << c.what;
    if (!t) continue;
    EXPECT_EQ(t->Name, *c.name) << c.what;
    EXPECT_EQ(t->Relative, c.relative) << c.what;
  }
}

}  // namespace
}  // namespace fernlight::remotetools
