#include "cmd/kt-fernlight/elevation/handover.h"

#include <array>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::app {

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

}  // namespace fernlight::app
