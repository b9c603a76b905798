#include "internal/remotetools/files/dos_device.h"

#include <gtest/gtest.h>

#include <map>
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
      {"C:\\Users\\bob\\vol\\v", false},
      {"C:\\Users\\bob\\local\\a.txt", false},
      {"C:\\Users\\bob\\Documents", false},
      {"C:\\loop\\x", false},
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

}  // namespace
}  // namespace fernlight::remotetools
