// Services through the service control manager. Each call asks for the
// rights it uses and no more, so a user without administrator rights can
// still list services, and is refused only what needs them.
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/system_message_windows.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/processes/procs_windows.h"
#include "internal/remotetools/processes/services.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;

static_assert(ERROR_DEPENDENT_SERVICES_RUNNING == kErrDependentsRunning &&
              ERROR_SERVICE_ALREADY_RUNNING == kErrAlreadyRunning && ERROR_SERVICE_DISABLED == kErrServiceDisabled &&
              SERVICE_STOPPED == kServiceStopped && SERVICE_RUNNING == kServiceRunning);

struct scTraits {
  using Value = SC_HANDLE;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value h) { return h == nullptr; }
  static void Close(Value h) { CloseServiceHandle(h); }
};
using ScHandle = win::Owned<scTraits>;

base::Error sysErr(std::string_view op, std::string_view name, DWORD code = GetLastError()) {
  return NewSysError(std::string(op), std::string(name), base::SystemMessage(code), code);
}

base::Result<ScHandle> openManager(DWORD rights) {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, rights));
  if (!m) return base::Fail(sysErr("open the service manager", ""));
  return m;
}

base::Result<ScHandle> openService(const ScHandle& manager, std::string_view name, DWORD rights) {
  ScHandle s(OpenServiceW(manager.Get(), win::ToWide(name).c_str(), rights));
  if (s) return s;
  const DWORD code = GetLastError();
  if (code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_INVALID_NAME) {
    return base::Fail(NewCodedError("not_found", "No service called " + std::string(name) + "."));
  }
  return base::Fail(sysErr("open the service", name, code));
}

base::Result<SERVICE_STATUS_PROCESS> status(const ScHandle& s, std::string_view name) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(s.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need)) {
    return base::Fail(sysErr("query the service", name));
  }
  return st;
}

}  // namespace

base::Result<std::vector<Service>> WinServices() {
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return base::Fail(manager.error());
  std::vector<std::wstring> names;
  DWORD resume = 0;
  std::vector<BYTE> buf(64 * 1024);
  while (true) {
    DWORD need = 0, count = 0;
    const BOOL done = EnumServicesStatusExW(manager->Get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                            buf.data(), DWORD(buf.size()), &need, &count, &resume, nullptr);
    const DWORD code = done ? 0 : GetLastError();
    if (!done && code != ERROR_MORE_DATA) return base::Fail(sysErr("list the services", "", code));
    const auto* e = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count; ++i) names.emplace_back(e[i].lpServiceName);
    if (done) break;
    if (count == 0) buf.resize(std::max<std::size_t>(buf.size() * 2, need));
  }

  std::vector<Service> out;
  std::vector<BYTE> config(8192);
  for (const std::wstring& wname : names) {
    ScHandle s(OpenServiceW(manager->Get(), wname.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!s) continue;
    Service svc;
    svc.Name = win::ToUTF8(wname);
    svc.DisplayName = svc.Name;
    DWORD need = 0;
    BOOL got = QueryServiceConfigW(s.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                   DWORD(config.size()), &need);
    if (!got && GetLastError() == ERROR_INSUFFICIENT_BUFFER && need > config.size()) {
      config.resize(need);
      got = QueryServiceConfigW(s.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()), DWORD(config.size()),
                                &need);
    }
    if (got) {
      const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data());
      if (c->dwServiceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) continue;
      if (c->lpDisplayName && c->lpDisplayName[0]) svc.DisplayName = win::ToUTF8(c->lpDisplayName);
      bool delayed = false;
      if (c->dwStartType == SERVICE_AUTO_START) {
        SERVICE_DELAYED_AUTO_START_INFO d{};
        DWORD dn = 0;
        if (QueryServiceConfig2W(s.Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&d), sizeof d,
                                 &dn)) {
          delayed = d.fDelayedAutostart;
        }
      }
      svc.StartType = StartTypeName(c->dwStartType, delayed);
      if (c->lpServiceStartName) svc.Account = win::ToUTF8(c->lpServiceStartName);
    }
    if (auto st = status(s, svc.Name)) {
      svc.State = ServiceStateName(st->dwCurrentState);
      svc.PID = st->dwProcessId;
    }
    out.push_back(std::move(svc));
  }
  return out;
}

base::Error WinControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit) {
  DWORD rights = SERVICE_QUERY_STATUS;
  if (action == "start")
    rights |= SERVICE_START;
  else if (action == "stop")
    rights |= SERVICE_STOP;
  else if (action == "restart")
    rights |= SERVICE_START | SERVICE_STOP;
  else
    return base::NewError("unknown action");
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto s = openService(*manager, name, rights);
  if (!s) return s.error();
  const SC_HANDLE h = s->Get();
  const ServiceCalls calls{
      .State = [&]() -> base::Result<std::uint32_t> {
        auto st = status(*s, name);
        if (!st) return base::Fail(st.error());
        return std::uint32_t(st->dwCurrentState);
      },
      .Start = [h]() -> std::uint32_t { return StartServiceW(h, 0, nullptr) ? 0 : GetLastError(); },
      .Stop = [h]() -> std::uint32_t {
        SERVICE_STATUS plain{};
        return ::ControlService(h, SERVICE_CONTROL_STOP, &plain) ? 0 : GetLastError();
      },
      .Fail = [&](std::string_view op, std::uint32_t code) { return sysErr(op, name, code); },
      .Now = [] { return base::RealClock()->Monotonic(); },
      .Pause = [] { std::this_thread::sleep_for(300ms); },
  };
  return RunServiceAction(calls, action, base::RealClock()->Monotonic() + limit);
}

base::Error WinSetStartType(std::string_view name, std::string_view startType) {
  DWORD type = 0;
  if (startType == "manual")
    type = SERVICE_DEMAND_START;
  else if (startType == "disabled")
    type = SERVICE_DISABLED;
  else if (startType == "automatic" || startType == "automatic_delayed")
    type = SERVICE_AUTO_START;
  else
    return base::NewError("unknown start type");
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto s = openService(*manager, name, SERVICE_CHANGE_CONFIG);
  if (!s) return s.error();
  if (!ChangeServiceConfigW(s->Get(), SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr)) {
    return sysErr("change the service", name);
  }
  if (type == SERVICE_AUTO_START) {
    SERVICE_DELAYED_AUTO_START_INFO d{};
    d.fDelayedAutostart = startType == "automatic_delayed";
    if (!ChangeServiceConfig2W(s->Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &d)) {
      return sysErr("change the service", name);
    }
  }
  return {};
}

}  // namespace fernlight::remotetools
