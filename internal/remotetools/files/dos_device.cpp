#include "internal/remotetools/files/dos_device.h"

#include "internal/base/text.h"
#include "internal/remotetools/files/rules.h"

namespace fernlight::remotetools {
namespace {

// The names by which the object manager's folder of DOS devices goes; the
// Win32 form "\\?\" stands for the same folder in a link's target.
constexpr std::string_view kDosDeviceFolders[] = {"\\??\\", "\\dosdevices\\", "\\global??\\", "\\\\?\\"};

// The rest of a lower-case name after the DOS device folder it starts with.
std::optional<std::string_view> inDosDevices(std::string_view name) {
  for (std::string_view alias : kDosDeviceFolders) {
    if (name.starts_with(alias)) return name.substr(alias.size());
  }
  return std::nullopt;
}

bool isNetworkDevice(std::string_view device) {
  return device == "mup" || device == "rdpdr" || device.ends_with("redirector");
}

}  // namespace

DriveDevice ClassifyDosDevice(std::string_view target) {
  const std::string t = lowerText(target);
  std::string_view v = t;
  if (auto inside = inDosDevices(v)) {
    v = *inside;
    // The object manager's root: what follows is a device's own name.
    if (v.starts_with("globalroot\\")) return ClassifyDosDevice(v.substr(10));
    if (v == "unc" || v.starts_with("unc\\")) return {DeviceKind::Network};
    if (v.size() >= 2 && v[1] == ':' && v[0] >= 'a' && v[0] <= 'z') {
      return {DeviceKind::OnDrive, static_cast<char>(v[0] - 'a' + 'A')};
    }
    return {};
  }
  if (!v.starts_with("\\device\\")) return {};
  v.remove_prefix(8);
  if (isNetworkDevice(v.substr(0, v.find('\\')))) return {DeviceKind::Network};
  return {};
}

std::optional<LinkTarget> ParseReparseData(std::string_view data) {
  const auto word = [&](std::size_t at) {
    return std::uint16_t(std::uint8_t(data[at]) | std::uint16_t(std::uint8_t(data[at + 1])) << 8);
  };
  constexpr std::size_t kHead = 16;  // tag, length, reserved, two offsets and lengths
  if (data.size() < kHead) return std::nullopt;
  std::uint32_t tag = 0;
  for (int i = 3; i >= 0; --i) tag = tag << 8 | std::uint8_t(data[std::size_t(i)]);
  if (tag != kReparseTagSymlink && tag != kReparseTagMountPoint) return std::nullopt;
  const bool symlink = tag == kReparseTagSymlink;
  const std::size_t names = kHead + (symlink ? 4 : 0);
  const std::size_t end = std::min<std::size_t>(data.size(), 8 + std::size_t(word(4)));
  const std::size_t subOffset = word(8), subLength = word(10);
  // A link whose target cannot be read out: named by nothing, which no walk
  // takes for a place on this machine.
  if (names > end || subLength % 2 != 0 || names + subOffset + subLength > end) return LinkTarget{};
  std::u16string chars(subLength / 2, u'\0');
  for (std::size_t i = 0; i < chars.size(); ++i) chars[i] = char16_t(word(names + subOffset + 2 * i));
  LinkTarget t;
  t.Name = base::UTF16ToUTF8(chars);
  constexpr std::uint8_t kRelative = 1;  // SYMLINK_FLAG_RELATIVE
  t.Relative = symlink && (std::uint8_t(data[kHead]) & kRelative) != 0;
  return t;
}

namespace {

// Links met on one path's way, at most: a longer chain (a loop, most likely)
// cannot be judged, so the path is refused.
constexpr int kMaxLinks = 8;

// A path at its root ("C:", or a volume's "\\?\Volume{...}", which no drive
// letter may name) and the clean rest from the root's backslash on.
struct rootedPath {
  std::string root;
  std::string rest;  // "\" at least
  bool onDrive() const { return root.size() == 2; }
};

rootedPath rooted(std::string root, std::string_view rest) {
  std::string clean = cleanPath("\\" + std::string(rest));
  return {std::move(root), std::move(clean)};
}

// Where a link's substitute name leads: a path on this machine, or none
// when it leads to the network or somewhere this walk cannot judge (another
// device than a drive or a volume), which is refused alike. at is the link's
// own path, its folder being where a relative name starts.
std::optional<rootedPath> targetOf(const LinkTarget& link, const rootedPath& at) {
  const std::string& name = link.Name;
  if (link.Relative) {
    // "\Data" starts at the link's root, "..\Data" at its folder.
    if (name.starts_with('\\')) return rooted(at.root, name);
    const std::size_t cut = at.rest.rfind('\\');
    return rooted(at.root, at.rest.substr(0, cut) + "\\" + name);
  }
  if (name.size() >= 2 && name[1] == ':') {
    const char letter = lowerText(name.substr(0, 1))[0];
    if (letter < 'a' || letter > 'z') return std::nullopt;
    return rooted(std::string{char(letter - 'a' + 'A'), ':'}, name.substr(2));
  }
  const std::string lower = lowerText(name);
  const auto inside = inDosDevices(lower);
  if (!inside) return std::nullopt;
  const std::string_view v = *inside;
  // Where v starts in name: what comes before it is plain ASCII.
  const std::size_t at_v = lower.size() - v.size();
  if (v.size() >= 2 && v[1] == ':' && v[0] >= 'a' && v[0] <= 'z') {
    return rooted(std::string{char(v[0] - 'a' + 'A'), ':'}, name.substr(at_v + 2));
  }
  // A volume by its GUID is one of this machine's own: read on inside it.
  if (v.starts_with("volume{")) {
    const std::size_t close = v.find('}');
    if (close == std::string_view::npos || (close + 1 < v.size() && v[close + 1] != '\\')) return std::nullopt;
    for (char c : v.substr(7, close - 7)) {
      if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return rooted("\\\\?\\" + name.substr(at_v, close + 1), name.substr(at_v + close + 1));
  }
  return std::nullopt;
}

}  // namespace

bool LeadsToShare(std::string_view path, const LinkReader& readLink, const std::function<bool(char)>& driveIsShare) {
  const std::string clean = cleanPath(path);
  if (clean.size() < 2 || clean[1] != ':') return false;
  rootedPath at = rooted(clean.substr(0, 2), std::string_view(clean).substr(2));
  for (int links = 0;;) {
    if (links > 0 && at.onDrive() && driveIsShare(at.root[0])) return true;
    bool moved = false;
    for (std::size_t from = 1; from < at.rest.size();) {
      std::size_t cut = at.rest.find('\\', from);
      if (cut == std::string::npos) cut = at.rest.size();
      rootedPath link{at.root, at.rest.substr(0, cut)};
      if (auto target = readLink(link.root + link.rest)) {
        if (++links > kMaxLinks) return true;
        std::optional<rootedPath> next = targetOf(*target, link);
        if (!next) return true;
        at = rooted(std::move(next->root), next->rest + at.rest.substr(cut));
        moved = true;
        break;
      }
      from = cut + 1;
    }
    if (!moved) return false;
  }
}

}  // namespace fernlight::remotetools
