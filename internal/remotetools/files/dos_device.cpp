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

namespace {

bool leadsToShare(const std::string& path, const LinkReader& readLink, const std::function<bool(char)>& driveIsShare,
                  int depth) {
  // Deeper than this is a loop of links, which the open refuses.
  if (depth > 8 || path.size() < 2 || path[1] != ':') return false;
  if (depth > 0 && driveIsShare(path[0])) return true;
  for (std::size_t at = 3; at < path.size();) {
    std::size_t cut = path.find('\\', at);
    if (cut == std::string::npos) cut = path.size();
    const std::string prefix = path.substr(0, cut);
    if (auto link = readLink(prefix)) {
      const std::string_view rest = std::string_view(path).substr(cut);
      std::string next;
      const std::string& name = link->Name;
      if (link->Relative) {
        next = parentPath(prefix) + "\\" + name;
      } else if (name.size() >= 2 && name[1] == ':') {
        next = name;
      } else {
        const DriveDevice d = ClassifyDosDevice(name);
        if (d.Kind == DeviceKind::Network) return true;
        // A volume named by its GUID is on this machine.
        if (d.Kind != DeviceKind::OnDrive) return false;
        next = name.substr(name.find(':') - 1);
      }
      return leadsToShare(cleanPath(next + std::string(rest)), readLink, driveIsShare, depth + 1);
    }
    at = cut + 1;
  }
  return false;
}

}  // namespace

bool LeadsToShare(std::string_view path, const LinkReader& readLink, const std::function<bool(char)>& driveIsShare) {
  return leadsToShare(cleanPath(path), readLink, driveIsShare, 0);
}

}  // namespace fernlight::remotetools
