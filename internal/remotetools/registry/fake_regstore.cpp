#include "internal/remotetools/registry/fake_regstore.h"

#include <algorithm>

#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace fernlight::remotetools {

struct FakeRegStore::node {
  std::string name;
  std::map<std::string, std::unique_ptr<node>> kids;  // by lower-case name
  std::vector<RegValue> values;

  RegValue* value(std::string_view n) {
    for (auto& v : values) {
      if (base::EqualFold(v.Name, n)) return &v;
    }
    return nullptr;
  }
};

namespace {

RegPath mustParse(std::string_view text) {
  auto p = ParseRegPath(text);
  if (!p) {
    // Test set-up may name keys a request could not (SAM, SECURITY).
    RegPath out;
    std::size_t at = text.find('\\');
    auto hive = ParseRegPath(text.substr(0, at));
    out.Hive = hive ? hive->Hive : std::string(text.substr(0, at));
    while (at != std::string_view::npos) {
      const std::size_t next = text.find('\\', at + 1);
      out.Parts.emplace_back(text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
      at = next;
    }
    return out;
  }
  return *p;
}

base::Error notThere(const RegPath& p) {
  return NewSysError("open", p.String(), "The system cannot find the file specified.", 2, SysKind::notExist);
}

void dumpNode(const std::string& path, const FakeRegStore::node& n, std::vector<std::string>& out);

}  // namespace

namespace {
void dumpNode(const std::string& path, const FakeRegStore::node& n, std::vector<std::string>& out) {
  out.push_back(path);
  for (const auto& v : n.values) {
    out.push_back(path + ": " + v.Name + "=" + RegTypeName(v.Type) + ":" + base::EncodeHex(v.Data));
  }
  for (const auto& [k, kid] : n.kids) dumpNode(path + "\\" + kid->name, *kid, out);
}
}  // namespace

FakeRegStore::FakeRegStore() {
  for (std::string_view h : RegHives()) {
    if (h == "HKEY_CURRENT_USER") continue;
    hives_[std::string(h)] = std::make_unique<node>(node{std::string(h), {}, {}});
  }
}
FakeRegStore::~FakeRegStore() = default;

FakeRegStore::node* FakeRegStore::find(const RegPath& p) {
  auto h = hives_.find(p.Hive);
  if (h == hives_.end()) return nullptr;
  node* n = h->second.get();
  for (const auto& part : p.Parts) {
    auto k = n->kids.find(base::ASCIILower(part));
    if (k == n->kids.end()) return nullptr;
    n = k->second.get();
  }
  return n;
}

FakeRegStore::node* FakeRegStore::make(const RegPath& p) {
  auto h = hives_.find(p.Hive);
  if (h == hives_.end()) return nullptr;
  node* n = h->second.get();
  for (const auto& part : p.Parts) {
    auto& slot = n->kids[base::ASCIILower(part)];
    if (!slot) slot = std::make_unique<node>(node{part, {}, {}});
    n = slot.get();
  }
  return n;
}

base::Error FakeRegStore::fault(std::string_view op, const RegPath& p) {
  if (faults_.empty()) return {};
  auto f = faults_.find(std::string(op) + "|" + base::ASCIILower(p.String()));
  return f == faults_.end() ? base::Error() : f->second;
}

void FakeRegStore::AddKey(std::string_view path) {
  std::lock_guard lock(mu_);
  make(mustParse(path));
}

void FakeRegStore::AddValue(std::string_view path, RegValue v) {
  std::lock_guard lock(mu_);
  node* n = make(mustParse(path));
  if (RegValue* old = n->value(v.Name)) {
    *old = std::move(v);
  } else {
    n->values.push_back(std::move(v));
  }
}

void FakeRegStore::SetCurrentUser(std::string sid, std::string account) {
  std::lock_guard lock(mu_);
  user_ = {std::move(sid), std::move(account)};
}

void FakeRegStore::SetAccount(std::string sid, std::string account) {
  std::lock_guard lock(mu_);
  accounts_[std::move(sid)] = std::move(account);
}

void FakeRegStore::Fail(std::string op, std::string_view path, base::Error err) {
  if (!err) err = NewSysError(op, std::string(path), "Access is denied.", 5, SysKind::permission);
  std::lock_guard lock(mu_);
  faults_[op + "|" + base::ASCIILower(mustParse(path).String())] = std::move(err);
}

void FakeRegStore::OnSubKeys(std::function<void(const RegPath&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::string FakeRegStore::Dump() {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& [name, root] : hives_) dumpNode(name, *root, lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::int64_t FakeRegStore::Listings() {
  std::lock_guard lock(mu_);
  return listings_;
}

std::string FakeRegStore::AccountName(std::string_view sid) {
  std::lock_guard lock(mu_);
  auto a = accounts_.find(std::string(sid));
  return a == accounts_.end() ? std::string() : a->second;
}

base::Error FakeRegStore::CreateKey(const RegPath& path, std::string_view) {
  std::lock_guard lock(mu_);
  if (base::Error err = fault("CreateKey", path)) return err;
  if (!make(path)) return notThere(path);
  return {};
}

base::Result<RegCurrentUser> FakeRegStore::CurrentUser() {
  std::lock_guard lock(mu_);
  return user_;
}

base::Error FakeRegStore::DeleteTree(const RegPath& path, std::string_view) {
  std::lock_guard lock(mu_);
  if (base::Error err = fault("DeleteTree", path)) return err;
  if (path.Parts.empty()) return NewSysError("delete", path.String(), "Access is denied.", 5, SysKind::permission);
  RegPath parent = path;
  parent.Parts.pop_back();
  node* n = find(parent);
  if (!n || !n->kids.erase(base::ASCIILower(path.Parts.back()))) return notThere(path);
  return {};
}

base::Error FakeRegStore::DeleteValue(const RegPath& path, std::string_view, std::string_view name) {
  std::lock_guard lock(mu_);
  if (base::Error err = fault("DeleteValue", path)) return err;
  node* n = find(path);
  if (!n) return notThere(path);
  auto it = std::find_if(n->values.begin(), n->values.end(),
                         [&](const RegValue& v) { return base::EqualFold(v.Name, name); });
  if (it == n->values.end()) return notThere(path);
  n->values.erase(it);
  return {};
}

base::Result<bool> FakeRegStore::Exists(const RegPath& path, std::string_view) {
  std::lock_guard lock(mu_);
  return find(path) != nullptr;
}

base::Error FakeRegStore::SetValue(const RegPath& path, std::string_view, const RegValue& value) {
  std::lock_guard lock(mu_);
  if (base::Error err = fault("SetValue", path)) return err;
  node* n = find(path);
  if (!n) return notThere(path);
  if (RegValue* old = n->value(value.Name)) {
    *old = value;
  } else {
    n->values.push_back(value);
  }
  return {};
}

base::Result<std::vector<std::string>> FakeRegStore::SubKeys(const RegPath& path, std::string_view) {
  std::function<void(const RegPath&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(path);
  std::lock_guard lock(mu_);
  ++listings_;
  if (base::Error err = fault("SubKeys", path)) return base::Fail(err);
  node* n = find(path);
  if (!n) return base::Fail(notThere(path));
  std::vector<std::string> out;
  out.reserve(n->kids.size());
  // Reversed, so that callers cannot lean on the store's order.
  for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) out.push_back(it->second->name);
  return out;
}

base::Result<std::optional<RegValue>> FakeRegStore::Value(const RegPath& path, std::string_view,
                                                          std::string_view name) {
  std::lock_guard lock(mu_);
  if (base::Error err = fault("Values", path)) return base::Fail(err);
  node* n = find(path);
  if (!n) return base::Fail(notThere(path));
  if (RegValue* v = n->value(name)) return std::optional<RegValue>(*v);
  return std::optional<RegValue>();
}

base::Result<std::vector<RegValue>> FakeRegStore::Values(const RegPath& path, std::string_view) {
  std::lock_guard lock(mu_);
  if (base::Error err = fault("Values", path)) return base::Fail(err);
  node* n = find(path);
  if (!n) return base::Fail(notThere(path));
  std::vector<RegValue> out(n->values.rbegin(), n->values.rend());
  return out;
}

}  // namespace fernlight::remotetools
