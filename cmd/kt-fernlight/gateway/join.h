// The join request: a six-digit support code becomes a session on the support
// server, with its gateway and the token for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/net/https_client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fernlight::app {

// The answer to a join with status 201.
struct joinResult {
  std::vector<std::string> Features;
  std::string SessionID;
  std::string ConnectToken;  // a secret: never logged, never in an error text
  std::string GatewayURL;
  std::string Technician;
  std::string Company;
  std::string ExpiresAt;
  bool AllowInstall = false;
  std::string InstallScriptURL;
};

// A join refused by the server; recover it with Error::As<joinError>().
class joinError final : public base::ErrorBase {
 public:
  joinError(int status, std::string code, std::string detail)
      : Status(status), Code(std::move(code)), Detail(std::move(detail)) {}
  std::string Text() const override;

  int Status;
  std::string Code;
  std::string Detail;
};

inline constexpr std::size_t kJoinAnswerLimit = 65536;

// POSTs the join for code to serverURL (trailing "/" removed) +
// "/api/fernlight/join" through client.
base::Result<joinResult> joinSession(const base::Context& ctx, httpClient& client, std::string_view serverURL,
                                     std::string_view code, std::string_view computerName,
                                     std::string_view programVersion);

}  // namespace fernlight::app
