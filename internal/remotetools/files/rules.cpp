#include "internal/remotetools/files/rules.h"

#include <algorithm>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {
namespace {

char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    const bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (oddUpper) return r % 2 == 1 ? r + 1 : r;
    return r % 2 == 0 ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;  // fullwidth Latin
  return r;
}

// A name that holds a character Windows does not allow in file names.
bool nameBad(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20;
  });
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool deviceName(std::string_view part) {
  std::string stem = base::ASCIILower(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$") {
    return true;
  }
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
         digit == "\u00b3";
}

base::Error ValidName(std::string_view name) {
  if (base::Error err = checkText("name", name, 1, 255)) return err;
  if (nameBad(name) || name == "." || name == ".." || name.ends_with('.') || name.ends_with(' ')) {
    return badf(base::Quote(name) + " is not a usable file or folder name");
  }
  if (deviceName(name)) return badf(base::Quote(name) + " is a reserved device name");
  return {};
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kReplacementChar) {
      out.append(s.substr(i, d.size));
    } else {
      base::AppendUTF8(out, lowerRune(d.rune));
    }
    i += d.size;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string prefix;
  std::string_view rest = p;
  const bool drive = rest.size() >= 2 && rest[1] == ':';
  if (drive) {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  const bool rooted = rest.starts_with('\\');
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t cut = rest.find('\\', at);
    if (cut == std::string_view::npos) cut = rest.size();
    const std::string_view part = rest.substr(at, cut - at);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    at = cut + 1;
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  // GCC 12 warns of an overlapping copy when a one-character literal is assigned to a
  // std::string: a known false positive (its bug 105329).
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  if (out.empty()) out = ".";
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  return out;
}

std::string parentPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  const std::size_t cut = clean.rfind('\\');
  if (cut == std::string::npos) return clean;
  if (cut == 2 && clean.size() >= 2 && clean[1] == ':') return clean.substr(0, 3);
  if (cut == 0) return "\\";
  return clean.substr(0, cut);
}

std::string baseName(std::string_view path) {
  const std::string clean = cleanPath(path);
  const std::size_t cut = clean.rfind('\\');
  return cut == std::string::npos ? clean : clean.substr(cut + 1);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  return cleanPath(std::string(folder) + "\\" + std::string(name));
}

base::Result<std::string> Rules::Syntax(std::string_view path) const {
  const std::int64_t n = runeCount(path);
  if (n < 1 || n > 1024 || path.find('\0') != std::string_view::npos) {
    return base::Fail(badf(fmt::format("path must be 1 to {} characters", 1024)));
  }
  if (!Windows) {
    if (!path.starts_with('/')) return base::Fail(badf("path must be absolute"));
    return cleanPath(path);
  }
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.starts_with("\\\\")) {
    return base::Fail(badf("network and device paths are not accepted; use a drive letter path"));
  }
  const bool driveOnly = p.size() == 2 && isLetter(p[0]) && p[1] == ':';
  if (!driveOnly && !(p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && p[2] == '\\')) {
    return base::Fail(badf("path must start with a drive letter, like C:\\"));
  }
  if (p.find(':', 2) != std::string::npos) return base::Fail(badf("alternate data streams are not accepted"));
  if (std::any_of(p.begin(), p.end(), [](char c) {
        return std::string_view("*?\"<>|").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 32;
      })) {
    return base::Fail(badf("path contains a character Windows does not allow"));
  }
  if (driveOnly) p += '\\';
  std::size_t at = 3;
  while (at <= p.size()) {
    std::size_t cut = p.find('\\', at);
    if (cut == std::string::npos) cut = p.size();
    const std::string_view part = std::string_view(p).substr(at, cut - at);
    if (!part.empty() && part != "." && part != "..") {
      if (part.ends_with('.') || part.ends_with(' ')) {
        return base::Fail(badf("a path part may not end in a dot or a space"));
      }
      if (deviceName(part)) return base::Fail(badf(base::Quote(part) + " is a reserved device name"));
    }
    at = cut + 1;
  }
  return cleanPath(p);
}

std::string Rules::norm(std::string_view path) const {
  std::string clean = cleanPath(path);
  return CaseInsensitive ? lowerText(clean) : clean;
}

bool Rules::under(std::string_view path, std::string_view root) const {
  const std::string p = norm(path);
  std::string r = norm(root);
  if (p == r) return true;
  if (r.ends_with('\\')) r.pop_back();
  r += '\\';
  return p.starts_with(r);
}

bool Rules::IsDriveRoot(std::string_view path) const {
  if (Windows) {
    return (path.size() == 2 || (path.size() == 3 && path[2] == '\\')) && isLetter(path[0]) && path[1] == ':';
  }
  return cleanPath(path) == "\\";
}

std::pair<std::string, std::string> Rules::Allowed(std::string_view path, int mode) const {
  const auto no = [](std::string_view msg) { return std::pair<std::string, std::string>("protected_path", msg); };
  for (const auto& f : NoAccess) {
    if (under(path, f)) {
      return no("This folder holds the agent's own keys and records, so remote tools cannot open or change it.");
    }
  }
  if (mode == kWrite || mode == kRemove) {
    for (const auto& f : ReadOnly) {
      if (under(path, f)) return no("This is the agent's install folder. Files here can be read but not changed.");
    }
  }
  if (mode == kRemove) {
    if (IsDriveRoot(path)) return no("A drive itself cannot be deleted or renamed.");
    const std::string p = norm(path);
    for (const auto& f : NoRemove) {
      if (norm(f) == p) return no("This is a system folder and cannot be deleted or renamed.");
    }
    for (const auto* list : {&NoAccess, &ReadOnly}) {
      for (const auto& f : *list) {
        if (under(f, path))
          return no("This folder contains the agent's own files, so it cannot be deleted or renamed.");
      }
    }
  }
  return {};
}

std::string realOrClean(std::string_view path, const RealPathFunc& realPath) {
  if (realPath) {
    if (auto real = realPath(path)) return *real;
  }
  return cleanPath(path);
}

Rules DefaultRules(const std::vector<std::string>& noAccess, const std::vector<std::string>& readOnly,
                   const SystemFolders& sys, const RealPathFunc& realPath) {
  Rules r;
  r.Windows = true;
  r.CaseInsensitive = true;
  r.OwnPID = sys.OwnPID;
  for (const auto& f : noAccess) r.NoAccess.push_back(realOrClean(f, realPath));
  for (const auto& f : readOnly) r.ReadOnly.push_back(realOrClean(f, realPath));
  const auto env = [&](std::string_view k) { return sys.Env ? sys.Env(k) : std::string(); };
  const auto under = [](const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string() : dir + "\\" + std::string(name);
  };
  const std::string candidates[] = {sys.WindowsDir,
                                    sys.SystemDir,
                                    env("ProgramFiles"),
                                    env("ProgramFiles(x86)"),
                                    env("ProgramData"),
                                    env("ProgramW6432"),
                                    env("SystemDrive") + "\\Users",
                                    under(sys.WindowsDir, "SysWOW64"),
                                    under(sys.SystemDir, "drivers"),
                                    under(sys.SystemDir, "config")};
  for (const auto& c : candidates) {
    if (c.empty() || c == "\\Users") continue;
    r.NoRemove.push_back(realOrClean(c, realPath));
  }
  return r;
}

}  // namespace fernlight::remotetools
