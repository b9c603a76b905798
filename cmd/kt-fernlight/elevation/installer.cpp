#include "cmd/kt-fernlight/elevation/installer.h"

#include "internal/base/text.h"

namespace fernlight::app {

bool scriptURLPattern::Match(std::string_view url) const {
  constexpr std::string_view scheme = "https://";
  constexpr std::string_view path = "/install.ps1";
  if (url.size() <= scheme.size() + path.size()) return false;
  if (!url.starts_with(scheme) || !url.ends_with(path)) return false;
  std::string_view host = url.substr(scheme.size(), url.size() - scheme.size() - path.size());
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool validSiteKey(std::string_view key) {
  if (!key.starts_with(siteKeyPrefix)) return false;
  std::string_view rest = key.substr(siteKeyPrefix.size());
  if (rest.size() != 43) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Error checkInstall(std::string_view scriptAddress, std::string_view siteKey) {
  if (!scriptURL.Match(scriptAddress)) {
    return base::NewError("not an install script address: " + base::Quote(scriptAddress));
  }
  if (!validSiteKey(siteKey)) return base::NewError("the site key is not in the expected form");
  return {};
}

std::string powershellLiteral(std::string_view text) {
  std::string out = "'";
  for (std::size_t pos = 0; pos < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    const std::string_view ch = text.substr(pos, std::size_t(r.size));
    const bool quote = r.rune == U'\'' || (r.rune >= 0x2018 && r.rune <= 0x201B);
    if (quote) out.append(ch);
    out.append(ch);
    pos += std::size_t(r.size);
  }
  out += '\'';
  return out;
}

std::string installCommand(std::string_view keyFilePath, std::string_view scriptAddress) {
  const std::string key = powershellLiteral(keyFilePath);
  const std::string url = powershellLiteral(scriptAddress);
  std::string c;
  c += "$ErrorActionPreference='Stop';";
  c += "$k=(Get-Content -LiteralPath " + key + " -Raw).Trim();";
  c += "Remove-Item -LiteralPath " + key + " -Force;";
  c += "[Net.ServicePointManager]::SecurityProtocol=[Net.ServicePointManager]::SecurityProtocol"
       " -bor [Net.SecurityProtocolType]::Tls12;";
  // The script is kept in memory from download to run, so what was verified is
  // exactly what runs; a file would give other programs a moment to change it.
  c += "$b=[Net.WebClient]::new().DownloadData(" + url + ");";
  c += "$s=Get-AuthenticodeSignature -Content $b -SourcePathOrExtension '.ps1';";
  c += "if($s.Status -ne 'Valid'){exit " + std::to_string(unsignedScriptExitCode) + "};";
  c += "$t=[IO.StreamReader]::new([IO.MemoryStream]::new($b),$true).ReadToEnd();";
  c += "$global:LASTEXITCODE=0;";
  c += "&([scriptblock]::Create($t)) -SiteKey $k;";
  c += "exit $LASTEXITCODE";
  return c;
}

std::vector<std::string> powershellArgs(std::string_view command) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(command)};
}

std::string powershellPath(std::string_view systemRoot) {
  return std::string(systemRoot) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace fernlight::app
