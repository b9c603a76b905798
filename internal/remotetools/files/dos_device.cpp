#include "internal/remotetools/files/dos_device.h"

#include "internal/remotetools/files/rules.h"

namespace fernlight::remotetools {

DriveDevice ClassifyDosDevice(std::string_view target) {
  const std::string t = lowerText(target);
  std::string_view v = t;
  for (std::string_view alias : {"\\??\\", "\\dosdevices\\", "\\global??\\"}) {
    if (!v.starts_with(alias)) continue;
    v.remove_prefix(alias.size());
    if (v == "unc" || v.starts_with("unc\\")) return {DeviceKind::Network};
    if (v.size() >= 2 && v[1] == ':' && v[0] >= 'a' && v[0] <= 'z') {
      return {DeviceKind::OnDrive, static_cast<char>(v[0] - 'a' + 'A')};
    }
    return {};
  }
  if (!v.starts_with("\\device\\")) return {};
  v.remove_prefix(8);
  std::string_view device = v.substr(0, v.find('\\'));
  if (device == "mup" || device == "rdpdr" || device.ends_with("redirector")) return {DeviceKind::Network};
  return {};
}

}  // namespace fernlight::remotetools
