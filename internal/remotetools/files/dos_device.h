// What a drive letter stands for, judged from the system's name for its
// device (QueryDosDevice), which is read without opening anything on the
// drive: a mapped network drive that does not answer holds every open for
// minutes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
// ("\??\UNC\server\share") is the network, also when named from the object
// manager's root ("\??\GLOBALROOT\Device\Mup\..."); "\??\D:\folder" lies on
// drive D.
DriveDevice ClassifyDosDevice(std::string_view target);

// What a link's reparse data names as its target: the substitute name
// ("\??\C:\Data", "\??\UNC\server\share", "\??\Volume{...}\"), and
// whether it is relative to the link's folder (a symbolic link's "..\Data").
struct LinkTarget {
  std::string Name;
  bool Relative = false;
};
// The target a reparse point's data names, as FSCTL_GET_REPARSE_POINT gives
// it (the tag, the data's length, the names' offsets and lengths, a symbolic
// link's flags, then the names in UTF-16): a symbolic link's or a junction's,
// an empty name where their data does not hold together; none for another tag.
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
std::optional<LinkTarget> ParseReparseData(std::string_view data);
// Reads the entry at a path without following it: none when it is no link or
// cannot be read (the open then judges it).
using LinkReader = std::function<std::optional<LinkTarget>(std::string_view path)>;
// Whether a clean drive-letter path leads through a link to a network share,
// or to where this cannot be judged, judged from the links on its way, each
// read and never followed: a link to \\server\share is refused before
// anything on the share is opened. A link to another local folder is walked
// on from its target, one to a volume by its GUID ("\??\Volume{...}\") from
// inside that volume ("\\?\Volume{...}\folder" is what readLink is then
// given); driveIsShare says whether a drive letter a link leads to stands for a
// share. A target of any other kind (another device, "\??\GLOBALROOT\...")
// and a chain of more than 8 links (a loop) count as a share.
bool LeadsToShare(std::string_view path, const LinkReader& readLink, const std::function<bool(char)>& driveIsShare);

}  // namespace fernlight::remotetools
