#include "cmd/kt-fernlight/gateway/join.h"

#include <algorithm>

#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::app {
namespace {

const char* const kFeatures[] = {"session_data", "session_privacy_audio", "session_recording", "provider-branding-v1"};

base::Result<joinResult> readAnswer(std::string_view body) {
  joinResult r;
  std::vector<contract::Value> features;
  auto ok = contract::ReadRecord(body, contract::Fields()
                                           .Array("features", &features)
                                           .Text("sessionId", &r.SessionID)
                                           .Text("connectToken", &r.ConnectToken)
                                           .Text("gatewayUrl", &r.GatewayURL)
                                           .Text("technician", &r.Technician)
                                           .Text("company", &r.Company)
                                           .Text("expiresAt", &r.ExpiresAt)
                                           .Bool("allowInstall", &r.AllowInstall)
                                           .Text("installScriptUrl", &r.InstallScriptURL));
  if (!ok) return base::Fail(ok.error());
  for (const auto& f : features) {
    if (f.IsNull()) {
      r.Features.emplace_back();
      continue;
    }
    if (!f.IsString()) return base::Fail(base::NewError("features: an element is not a string"));
    r.Features.push_back(f.Text());
  }
  return r;
}

}  // namespace

std::string joinError::Text() const { return "join refused (" + std::to_string(Status) + " " + Code + "): " + Detail; }

base::Result<joinResult> joinSession(const base::Context& ctx, httpClient& client, std::string_view serverURL,
                                     std::string_view code, std::string_view computerName,
                                     std::string_view programVersion) {
  contract::Value features = contract::Value::Array();
  for (const char* f : kFeatures) features.Append(f);
  contract::Value body = contract::Value::Object({
      {"code", std::string(code)},
      {"computerName", std::string(computerName)},
      {"features", std::move(features)},
      {"programVersion", std::string(programVersion)},
  });

  while (!serverURL.empty() && serverURL.back() == '/') serverURL.remove_suffix(1);
  httpRequest req;
  req.method = "POST";
  req.url = std::string(serverURL) + "/api/fernlight/join";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = contract::Write(body);

  base::Result<httpResponse> res = client.Do(ctx, req, kJoinAnswerLimit);
  if (!res) return base::Fail(res.error());
  // A body cut short by a read error is judged on what arrived.
  const std::string& text = res->body;

  if (res->status != 201) {
    std::string error, detail;
    if (!contract::ReadRecord(text, contract::Fields().Text("error", &error).Text("detail", &detail))) {
      error.clear();
      detail.clear();
    }
    return base::Fail(base::Error(std::make_shared<joinError>(res->status, error, detail)));
  }
  base::Result<joinResult> r = readAnswer(text);
  if (!r) return base::Fail(base::Wrap("the server's answer could not be read", r.error()));
  if (r->SessionID.empty() || r->ConnectToken.empty() ||
      !(r->GatewayURL.starts_with("wss://") || r->GatewayURL.starts_with("ws://"))) {
    return base::Fail(base::NewError("the server's answer was incomplete"));
  }
  if (std::find(r->Features.begin(), r->Features.end(), "provider-branding-v1") == r->Features.end()) {
    return base::Fail(base::NewError("update the support server and reconnect: provider branding is required"));
  }
  return r;
}

}  // namespace fernlight::app
