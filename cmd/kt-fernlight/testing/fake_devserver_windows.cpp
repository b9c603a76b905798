// Under Wine the test script has started the development server and the proxies
// (Node runs on the Linux side); their ports and files come in the environment:
//   FERNLIGHT_DEVSERVER=PORT;CA;LOG   FERNLIGHT_CONNECT_PROXY=PORT;LOG
//   FERNLIGHT_CONNECT_PROXY_AUTH=PORT;LOG (a proxy that wants USER:PASSWORD)
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cmd/kt-fernlight/testing/fake_devserver.h"

namespace fernlight::app::testing {
namespace {

class startedProcess final : public helperProcess {
 public:
  startedProcess(int port, std::string ca, std::string log) : port_(port), ca_(std::move(ca)), log_(std::move(log)) {}
  int Port() const override { return port_; }
  std::string CA() const override { return ca_; }
  std::string LogFile() const override { return log_; }

 private:
  int port_;
  std::string ca_, log_;
};

std::vector<std::string> fields(const char* name) {
  std::vector<std::string> out;
  const char* v = std::getenv(name);
  if (!v) return out;
  std::string s(v);
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    out.push_back(s.substr(start, semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<helperProcess>> startDevServer(const std::string&) {
  auto f = fields("FERNLIGHT_DEVSERVER");
  if (f.size() != 3)
    return base::Fail(base::NewError("FERNLIGHT_DEVSERVER is not set: run the test through its script"));
  return std::unique_ptr<helperProcess>(new startedProcess(std::atoi(f[0].c_str()), f[1], f[2]));
}

base::Result<std::unique_ptr<helperProcess>> startConnectProxy(const std::string&, const std::string& auth) {
  auto f = fields(auth.empty() ? "FERNLIGHT_CONNECT_PROXY" : "FERNLIGHT_CONNECT_PROXY_AUTH");
  if (f.size() != 2)
    return base::Fail(base::NewError("the proxy's variable is not set: run the test through its script"));
  // Each test reads only what it added to the shared log.
  return std::unique_ptr<helperProcess>(new startedProcess(std::atoi(f[0].c_str()), "", f[1]));
}

std::string testFolder(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("fl-link-" + std::to_string(GetCurrentProcessId()) + "-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace fernlight::app::testing
