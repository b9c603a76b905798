// What a drive letter stands for, judged from the system's name for its
// device (QueryDosDevice), which is read without opening anything on the
// drive: a mapped network drive that does not answer holds every open for
// minutes.
#pragma once

#include <string_view>

namespace fernlight::remotetools {

enum class DeviceKind { Local, Network, OnDrive };

struct DriveDevice {
  DeviceKind Kind = DeviceKind::Local;
  char Drive = 0;  // OnDrive: the drive letter the folder lies on (a subst drive)
};

// "\Device\HarddiskVolume3" is local; a redirector's device
// ("\Device\LanmanRedirector\;Z:0...\server\share", "\Device\Mup\...",
// "\Device\WebDavRedirector\...", "\Device\RdpDr\...") or a share
// ("\??\UNC\server\share") is the network; "\??\D:\folder" lies on drive D.
DriveDevice ClassifyDosDevice(std::string_view target);

}  // namespace fernlight::remotetools
