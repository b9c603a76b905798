#include "internal/sessiondata/file_host_windows.h"

#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "internal/remotetools/files/files.h"
#include "internal/remotetools/files/rules.h"
#include "internal/win/environment_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::sessiondata {
namespace {

std::vector<std::string> agentFolders() {
  std::string data = win::EnvironmentValue("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  return {data + "\\Tovrane"};
}

std::string exeFolder() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return remotetools::parentPath(win::ToUTF8(buf));
}

bool isFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = win::ToUTF8(p);
  CoTaskMemFree(p);
  return out;
}

}  // namespace

std::shared_ptr<const remotetools::Host> newFileHost(base::Logger log, bool exeFolderReadOnly) {
  auto host = std::make_shared<remotetools::Host>();
  host->Files = remotetools::NewWindowsFileSystem();
  host->Areas = {remotetools::NewFileArea};
  host->Log = log;
  std::vector<std::string> readOnly;
  if (exeFolderReadOnly) {
    if (std::string exe = exeFolder(); !exe.empty()) readOnly.push_back(exe);
  }
  auto files = host->Files;
  host->Rules = remotetools::DefaultRules(agentFolders(), readOnly, remotetools::WindowsSystemFolders(),
                                          [files](std::string_view p) { return files->RealPath(p); });
  return host;
}

std::shared_ptr<const remotetools::Host> NewFernlightFileHost(base::Logger log) { return newFileHost(log, false); }

std::vector<Place> UserPlaces() {
  const std::pair<const char*, const KNOWNFOLDERID*> known[] = {
      {"Desktop", &FOLDERID_Desktop}, {"Downloads", &FOLDERID_Downloads}, {"Documents", &FOLDERID_Documents}};
  std::vector<Place> places;
  for (const auto& [name, id] : known) {
    std::string path = knownFolder(*id);
    if (!path.empty()) places.push_back({name, std::move(path)});
  }
  if (places.empty()) {
    const std::string home = win::EnvironmentValue("USERPROFILE");
    if (!home.empty()) {
      for (const char* name : {"Desktop", "Downloads", "Documents"}) places.push_back({name, home + "\\" + name});
    }
  }
  std::vector<Place> out;
  for (auto& p : places) {
    if (isFolder(p.Path)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace fernlight::sessiondata
