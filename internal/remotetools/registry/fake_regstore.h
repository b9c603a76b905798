// An in-memory registry for tests of the registry operations: keys and values
// under the hives, a current user, account names, faults to inject and a hook
// that runs as a key is listed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/remotetools/registry/regstore.h"

namespace fernlight::remotetools {

// Names compare without regard to ASCII letter case, as in the registry. Both
// views are one tree.
class FakeRegStore final : public RegStore {
 public:
  FakeRegStore();
  ~FakeRegStore() override;

  // Set-up and inspection; paths in text form, made as needed.
  void AddKey(std::string_view path);
  void AddValue(std::string_view path, RegValue v);
  void SetCurrentUser(std::string sid, std::string account);
  void SetAccount(std::string sid, std::string account);
  // op is "SubKeys", "Values", "SetValue", "CreateKey", "DeleteTree" or
  // "DeleteValue"; the call on that key fails with err (permission denied when
  // empty) and changes nothing.
  void Fail(std::string op, std::string_view path, base::Error err = {});
  // Runs (outside the store's lock) before each SubKeys call.
  void OnSubKeys(std::function<void(const RegPath&)> hook);
  // The whole tree as "path" and "path: name=TYPE:hex" lines, sorted.
  std::string Dump();
  // SubKeys calls so far.
  std::int64_t Listings();

  std::string AccountName(std::string_view sid) override;
  base::Error CreateKey(const RegPath& path, std::string_view view) override;
  base::Result<RegCurrentUser> CurrentUser() override;
  base::Error DeleteTree(const RegPath& path, std::string_view view) override;
  base::Error DeleteValue(const RegPath& path, std::string_view view, std::string_view name) override;
  base::Result<bool> Exists(const RegPath& path, std::string_view view) override;
  base::Error SetValue(const RegPath& path, std::string_view view, const RegValue& value) override;
  base::Result<std::vector<std::string>> SubKeys(const RegPath& path, std::string_view view) override;
  base::Result<std::optional<RegValue>> Value(const RegPath& path, std::string_view view,
                                              std::string_view name) override;
  base::Result<std::vector<RegValue>> Values(const RegPath& path, std::string_view view) override;

  struct node;

 private:
  node* find(const RegPath& p);
  node* make(const RegPath& p);
  base::Error fault(std::string_view op, const RegPath& p);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<node>> hives_;
  std::map<std::string, base::Error> faults_;  // "op|lower path"
  std::map<std::string, std::string> accounts_;
  RegCurrentUser user_;
  std::function<void(const RegPath&)> hook_;
  std::int64_t listings_ = 0;
};

}  // namespace fernlight::remotetools
