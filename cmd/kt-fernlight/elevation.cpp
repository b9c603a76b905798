#include "cmd/kt-fernlight/elevation.h"

#include <array>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::app {

const base::Error errNotAllowed = base::NewError("the person did not allow it");
const base::Error errFileExists = base::NewError("file exists");

namespace {

// Names tried before giving up when each random name is taken already.
constexpr int kNameAttempts = 16;

}  // namespace

std::string handoverJSON(const handover& h) {
  contract::Writer w;
  w.BeginObject();
  w.Key("sessionId").String(h.SessionID);
  w.Key("gatewayUrl").String(h.GatewayURL);
  w.Key("token").String(h.Token);
  w.Key("server").String(h.Server);
  w.Key("technician").String(h.Technician);
  if (!h.ScriptURL.empty()) w.Key("scriptUrl").String(h.ScriptURL);
  w.EndObject();
  return w.Take();
}

base::Result<handover> decodeHandover(std::string_view bytes) {
  handover h;
  auto ok = contract::ReadRecord(bytes, contract::Fields()
                                            .Text("sessionId", &h.SessionID)
                                            .Text("gatewayUrl", &h.GatewayURL)
                                            .Text("token", &h.Token)
                                            .Text("server", &h.Server)
                                            .Text("technician", &h.Technician)
                                            .Text("scriptUrl", &h.ScriptURL));
  if (!ok) return base::Fail(ok.error());
  if (h.GatewayURL.empty() || h.Token.empty()) return base::Fail(base::NewError("the handover is incomplete"));
  return h;
}

base::Result<std::string> randomFileName(std::string_view prefix, std::string_view suffix, RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  if (base::Error e = random.Fill(bytes)) return base::Fail(base::Wrap("random file name", e));
  std::uint64_t n = 0;
  for (std::uint8_t b : bytes) n = (n << 8) | b;
  return std::string(prefix) + std::to_string(n) + std::string(suffix);
}

base::Result<std::string> writeNewFile(std::string_view folder, std::string_view prefix, std::string_view suffix,
                                       std::string_view bytes, RandomSource& random) {
  base::Error last;
  for (int i = 0; i < kNameAttempts; ++i) {
    base::Result<std::string> name = randomFileName(prefix, suffix, random);
    if (!name) return base::Fail(name.error());
    std::string path = std::string(folder) + *name;
    base::Error e = createNewFile(path, bytes);
    if (!e) return path;
    if (!e.Is(errFileExists)) return base::Fail(e);
    last = e;
  }
  return base::Fail(last);
}

base::Result<std::string> writeHandoverIn(std::string_view folder, const handover& h, RandomSource& random) {
  return writeNewFile(folder, "kvt-handover-", ".json", handoverJSON(h), random);
}

base::Result<std::string> writeHandover(const handover& h) {
  base::Result<std::string> folder = tempFolder();
  if (!folder) return base::Fail(folder.error());
  return writeHandoverIn(*folder, h, systemRandom());
}

base::Result<handover> readHandover(const std::string& path) {
  base::Result<std::string> bytes = readOnceAndDelete(path, maxHandoverBytes);
  if (!bytes) return base::Fail(bytes.error());
  return decodeHandover(*bytes);
}

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);

  std::string out;
  if (wrap) out += '"';
  std::size_t slashes = 0;  // backslashes just written, not yet followed by anything else
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes before a quote are taken as escapes, so they are doubled and
      // the quote gets one of its own.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // The closing quote would turn trailing backslashes into escapes as well.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string joinArgs(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += quoteArg(args[i]);
  }
  return out;
}

std::vector<std::string> relaunchArgs(std::string_view handoverPath, std::span<const std::string> extra) {
  std::vector<std::string> out{"-handover", std::string(handoverPath)};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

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
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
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
