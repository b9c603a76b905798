// The registry store over the Windows registry. Every call opens the key it
// needs in the asked view and closes it again, so the store holds no state
// and is safe from several threads at once.
#include <windows.h>
// clang-format off
#include <sddl.h>
#include <wtsapi32.h>
// clang-format on

#include <string>
#include <vector>

#include "internal/base/system_message_windows.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/registry/regstore.h"
#include "internal/win/account_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

base::Error regErr(std::string_view op, const RegPath& p, LSTATUS code) {
  const DWORD c = static_cast<DWORD>(code);
  return NewSysError(std::string(op), p.String(), base::SystemMessage(c), c, KindOfWinCode(c));
}

REGSAM viewFlag(std::string_view view) { return view == "32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

HKEY rootOf(std::string_view hive) {
  if (hive == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (hive == "HKEY_USERS") return HKEY_USERS;
  if (hive == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  if (hive == "HKEY_CURRENT_CONFIG") return HKEY_CURRENT_CONFIG;
  return nullptr;  // HKEY_CURRENT_USER is resolved before the store is asked
}

std::wstring subPath(const RegPath& p, std::size_t parts) {
  std::wstring out;
  for (std::size_t i = 0; i < parts; ++i) {
    if (i > 0) out.push_back(L'\\');
    out += win::ToWide(p.Parts[i]);
  }
  return out;
}

// The key of the first parts of p (all of them by default).
base::Result<win::RegKey> openKey(const RegPath& p, std::string_view view, REGSAM access,
                                  std::size_t parts = SIZE_MAX) {
  HKEY root = rootOf(p.Hive);
  if (!root) return base::Fail(regErr("open", p, ERROR_INVALID_PARAMETER));
  if (parts > p.Parts.size()) parts = p.Parts.size();
  win::RegKey h;
  const LSTATUS rc = RegOpenKeyExW(root, subPath(p, parts).c_str(), 0, access | viewFlag(view), h.Put());
  if (rc != ERROR_SUCCESS) return base::Fail(regErr("open", p, rc));
  return h;
}

// The token of the user signed in at the console: asked of the terminal
// services where this process may, else this process's own when it runs in
// the console session.
win::Handle consoleToken() {
  const DWORD console = WTSGetActiveConsoleSessionId();
  if (console == 0xFFFFFFFF) return {};
  win::Handle token;
  if (WTSQueryUserToken(console, token.Put())) return token;
  DWORD own = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own) || own != console) return {};
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) return {};
  return token;
}

class windowsStore final : public RegStore {
 public:
  std::string AccountName(std::string_view sid) override {
    win::LocalMemory<void> bin;
    if (!ConvertStringSidToSidW(win::ToWide(sid).c_str(), bin.Put())) return {};
    return win::AccountName(bin.Get());
  }

  base::Error CreateKey(const RegPath& path, std::string_view view) override {
    HKEY root = rootOf(path.Hive);
    if (!root) return regErr("create", path, ERROR_INVALID_PARAMETER);
    if (path.Parts.empty()) return {};
    win::RegKey h;
    const LSTATUS rc =
        RegCreateKeyExW(root, subPath(path, path.Parts.size()).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_CREATE_SUB_KEY | viewFlag(view), nullptr, h.Put(), nullptr);
    if (rc != ERROR_SUCCESS) return regErr("create", path, rc);
    return {};
  }

  base::Result<RegCurrentUser> CurrentUser() override {
    const win::Handle token = consoleToken();
    if (!token) return RegCurrentUser{};
    std::vector<unsigned char> sid = win::TokenUserSid(token.Get());
    if (sid.empty()) return RegCurrentUser{};
    return RegCurrentUser{win::SidText(sid.data()), win::AccountName(sid.data())};
  }

  base::Error DeleteTree(const RegPath& path, std::string_view view) override {
    if (path.Parts.empty()) return regErr("delete", path, ERROR_ACCESS_DENIED);
    auto parent =
        openKey(path, view, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, path.Parts.size() - 1);
    if (!parent) return parent.error();
    const LSTATUS rc = RegDeleteTreeW(parent->Get(), win::ToWide(path.Parts.back()).c_str());
    if (rc != ERROR_SUCCESS) return regErr("delete", path, rc);
    // RegDeleteTree leaves the key itself when it was asked through a link.
    const LSTATUS last = RegDeleteKeyExW(parent->Get(), win::ToWide(path.Parts.back()).c_str(), viewFlag(view), 0);
    if (last != ERROR_SUCCESS && last != ERROR_FILE_NOT_FOUND) return regErr("delete", path, last);
    return {};
  }

  base::Error DeleteValue(const RegPath& path, std::string_view view, std::string_view name) override {
    auto k = openKey(path, view, KEY_SET_VALUE);
    if (!k) return k.error();
    const LSTATUS rc = RegDeleteValueW(k->Get(), win::ToWide(name).c_str());
    if (rc != ERROR_SUCCESS) return regErr("delete value", path, rc);
    return {};
  }

  base::Result<bool> Exists(const RegPath& path, std::string_view view) override {
    auto k = openKey(path, view, KEY_QUERY_VALUE);
    if (k) return true;
    const SysError* e = k.error().As<SysError>();
    if (e && (e->WinCode == ERROR_FILE_NOT_FOUND || e->WinCode == ERROR_PATH_NOT_FOUND)) return false;
    return base::Fail(k.error());
  }

  base::Error SetValue(const RegPath& path, std::string_view view, const RegValue& value) override {
    auto k = openKey(path, view, KEY_SET_VALUE);
    if (!k) return k.error();
    const LSTATUS rc = RegSetValueExW(k->Get(), win::ToWide(value.Name).c_str(), 0, value.Type,
                                      reinterpret_cast<const BYTE*>(value.Data.data()), DWORD(value.Data.size()));
    if (rc != ERROR_SUCCESS) return regErr("set value", path, rc);
    return {};
  }

  base::Result<std::vector<std::string>> SubKeys(const RegPath& path, std::string_view view) override {
    auto k = openKey(path, view, KEY_ENUMERATE_SUB_KEYS);
    if (!k) return base::Fail(k.error());
    std::vector<std::string> out;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD len = 256;
      const LSTATUS rc = RegEnumKeyExW(k->Get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return base::Fail(regErr("list", path, rc));
      out.push_back(win::ToUTF8(std::wstring_view(name, len)));
    }
    return out;
  }

  base::Result<std::optional<RegValue>> Value(const RegPath& path, std::string_view view,
                                              std::string_view name) override {
    auto k = openKey(path, view, KEY_QUERY_VALUE);
    if (!k) return base::Fail(k.error());
    const std::wstring wname = win::ToWide(name);
    std::string data;
    while (true) {
      DWORD type = 0, size = DWORD(data.size());
      const LSTATUS rc = RegQueryValueExW(k->Get(), wname.c_str(), nullptr, &type,
                                          data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
      if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && size > 0)) {
        data.resize(size);
        continue;
      }
      if (rc != ERROR_SUCCESS) return base::Fail(regErr("read value", path, rc));
      data.resize(size);
      return std::optional<RegValue>(RegValue{std::string(name), type, std::move(data)});
    }
  }

  base::Result<std::vector<RegValue>> Values(const RegPath& path, std::string_view view) override {
    auto k = openKey(path, view, KEY_QUERY_VALUE);
    if (!k) return base::Fail(k.error());
    DWORD maxName = 0, maxData = 0;
    LSTATUS rc = RegQueryInfoKeyW(k->Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                                  &maxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(regErr("list values", path, rc));
    std::vector<wchar_t> name(maxName + 2);
    std::string data(maxData, '\0');
    std::vector<RegValue> out;
    for (DWORD i = 0;;) {
      DWORD nameLen = DWORD(name.size()), type = 0, size = DWORD(data.size());
      rc = RegEnumValueW(k->Get(), i, name.data(), &nameLen, nullptr, &type,
                         data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {
        // A value grew while the list was read: room for the largest, and again.
        name.resize(16384);
        data.resize(std::max<std::size_t>(size, data.size() * 2 + 64));
        continue;
      }
      if (rc != ERROR_SUCCESS) return base::Fail(regErr("list values", path, rc));
      out.push_back(RegValue{win::ToUTF8(std::wstring_view(name.data(), nameLen)), type, data.substr(0, size)});
      ++i;
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<RegStore> NewWindowsRegStore() { return std::make_shared<windowsStore>(); }

}  // namespace fernlight::remotetools
