// The registry as the administration tools see it: one value, one step of a
// change, the store every registry read and write goes through, and how a
// value's bytes are shown. The Windows store is in regstore_windows.cpp;
// tests use the in-memory one of fake_regstore.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/registry/registry.h"

namespace fernlight::remotetools {

struct RegCurrentUser {
  std::string Sid;
  std::string Account;
};

// The registry itself. view is "64" or "32". The store never sees
// HKEY_CURRENT_USER. Safe for use from several threads at once. Failures are
// reported in the kinds codeOf knows (not there, permission, exists, time-out).
class RegStore {
 public:
  virtual ~RegStore() = default;
  // The account name of a SID, empty when it cannot be named.
  virtual std::string AccountName(std::string_view sid) = 0;
  // Makes the key and every missing key above it; no error when it is there.
  virtual base::Error CreateKey(const RegPath& path, std::string_view view) = 0;
  // The user signed in at the console; an error or an empty SID means none.
  virtual base::Result<RegCurrentUser> CurrentUser() = 0;
  virtual base::Error DeleteTree(const RegPath& path, std::string_view view) = 0;
  virtual base::Error DeleteValue(const RegPath& path, std::string_view view, std::string_view name) = 0;
  // false without an error when the key is not there.
  virtual base::Result<bool> Exists(const RegPath& path, std::string_view view) = 0;
  // Writes into the existing key, replacing a value of the same name.
  virtual base::Error SetValue(const RegPath& path, std::string_view view, const RegValue& value) = 0;
  // The direct subkeys' names, in any order.
  virtual base::Result<std::vector<std::string>> SubKeys(const RegPath& path, std::string_view view) = 0;
  // One value; nullopt without an error when the key has no value of that name.
  virtual base::Result<std::optional<RegValue>> Value(const RegPath& path, std::string_view view,
                                                      std::string_view name) = 0;
  // All values of the key, in any order.
  virtual base::Result<std::vector<RegValue>> Values(const RegPath& path, std::string_view view) = 0;
};

// The store over the Windows registry (regstore_windows.cpp).
std::shared_ptr<RegStore> NewWindowsRegStore();

// The hives in the order they are listed.
std::span<const std::string_view> RegHives();

// Whether p is root or lies below it.
bool Within(const RegPath& p, const RegPath& root);
// A hive, or a loaded hive directly under HKEY_LOCAL_MACHINE or HKEY_USERS,
// which may not be deleted ("refused_key"); no error otherwise.
base::Error checkRegDeletable(const RegPath& p);

// The strings of a REG_MULTI_SZ, up to the first empty one.
std::vector<std::string> regStrings(std::string_view bytes);
// The text shown for a value, cut to limit characters when limit is 1 or
// more; second: whether it was cut.
std::pair<std::string, bool> RegDisplay(const RegValue& v, std::int64_t limit);
// Whether typing the display text back gives the same bytes.
bool regDisplayExact(const RegValue& v);
// Lower case for sorting and searching, as names of the file system compare
// (lowerText: the simple mappings of the common alphabets).
std::string regLower(std::string_view s);
// The first limit characters of s (all of it when limit is 0 or less).
std::pair<std::string, bool> cutRunes(std::string_view s, std::int64_t limit);

}  // namespace fernlight::remotetools
