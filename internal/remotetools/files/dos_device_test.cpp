#include "internal/remotetools/files/dos_device.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fernlight::remotetools
