// The registry operations of a remote-tools session: browsing, counting and
// searching, and changes, exports and imports run as transactions with an
// undo text. Every store call is made without a lock; only the table of
// running searches is kept under the area's.
#include "internal/remotetools/registry/regops.h"

#include <algorithm>
#include <deque>
#include <tuple>
#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/registry/regfile.h"
#include "internal/remotetools/registry/regstore.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;
using contract::Value;

constexpr std::string_view kNoRegistry = "The registry is only available on Windows.";
constexpr std::string_view kValueGone = "That value is not there any more. Refresh the list.";
constexpr std::string_view kKeyGone = "That key is not there any more.";
constexpr std::string_view kNoCurrentUser =
    "Nobody is signed in at the console, so there is no current user. Open HKEY_USERS to see each loaded profile.";
constexpr std::string_view kExportTooLarge =
    "This key is more than 150 KB as a .reg file, too big to export through remote tools. Export a key further "
    "down, or use reg export in the console.";
constexpr std::string_view kUndoTooBig =
    "What this would change is more than 120 KB as a .reg file, too big to keep an undo copy of, so nothing was "
    "changed. Work on a smaller key, or export it first and use the console.";
constexpr std::string_view kConfirmSensitive =
    "This change deletes a key or touches the system hive or Winlogon, so it has to be confirmed by typing first.";

constexpr std::size_t kPageItems = 2000;
constexpr std::int64_t kValueCut = 512;
constexpr std::int64_t kCountKeys = 200000;
constexpr std::int64_t kSearchKeys = 500000;
constexpr std::size_t kSearchResults = 200;
constexpr auto kSearchTime = 120s;
constexpr std::int64_t kExportLimit = 153600;
constexpr std::int64_t kUndoLimit = 122880;
constexpr std::int64_t kChangesBudget = 40960;

const base::Error errTooLarge = NewCodedError("too_large", "");
const base::Error regUndoTooBig = NewCodedError("undo_too_large", std::string(kUndoTooBig));
const base::Error errRegConfirmSensitive = NewCodedError("confirm_sensitive", std::string(kConfirmSensitive));

RegPath pathOf(std::string_view hive, std::initializer_list<std::string_view> parts) {
  RegPath p{std::string(hive), {}};
  for (auto s : parts) p.Parts.emplace_back(s);
  return p;
}

const std::vector<RegPath>& sensitiveRoots() {
  static const std::vector<RegPath> roots = {
      pathOf("HKEY_LOCAL_MACHINE", {"SYSTEM"}),
      pathOf("HKEY_LOCAL_MACHINE", {"SECURITY"}),
      pathOf("HKEY_LOCAL_MACHINE", {"SAM"}),
      pathOf("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "Winlogon"}),
      pathOf("HKEY_LOCAL_MACHINE",
             {"SOFTWARE", "WOW6432Node", "Microsoft", "Windows NT", "CurrentVersion", "Winlogon"}),
  };
  return roots;
}

// Where a key of an alias hive really lives, so that the sensitive roots are
// not passed by naming them another way.
RegPath unaliased(const RegPath& p) {
  RegPath out;
  if (p.Hive == "HKEY_CURRENT_CONFIG") {
    out = pathOf("HKEY_LOCAL_MACHINE", {"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"});
  } else if (p.Hive == "HKEY_CLASSES_ROOT") {
    out = pathOf("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Classes"});
  } else {
    return p;
  }
  out.Parts.insert(out.Parts.end(), p.Parts.begin(), p.Parts.end());
  return out;
}

std::int64_t itemSize(const Value& v) { return std::int64_t(contract::Write(v).size()) + 1; }

RegPath child(const RegPath& p, std::string_view name) {
  RegPath out = p;
  out.Parts.emplace_back(name);
  return out;
}

RegPath prefix(const RegPath& p, std::size_t n) {
  RegPath out{p.Hive, {}};
  out.Parts.assign(p.Parts.begin(), p.Parts.begin() + std::ptrdiff_t(n));
  return out;
}

// Sorted by lower-case form; equal forms keep their order (the index breaks
// the tie, which std::sort alone would not keep).
void sortNames(std::vector<std::string>& names) {
  std::vector<std::tuple<std::string, std::size_t, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) keyed.emplace_back(regLower(names[i]), i, std::move(names[i]));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(std::get<2>(keyed[i]));
}

// The default value first, then by lower-case name, equal names in order.
void sortValues(std::vector<RegValue>& values) {
  std::vector<std::tuple<bool, std::string, std::size_t, RegValue>> keyed;
  keyed.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    keyed.emplace_back(!values[i].Name.empty(), regLower(values[i].Name), i, std::move(values[i]));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) values[i] = std::move(std::get<3>(keyed[i]));
}

Value regValueItem(const RegValue& v, std::int64_t limit) {
  auto [text, cut] = RegDisplay(v, limit);
  return Value::Object({{"name", v.Name},
                        {"type", RegTypeName(v.Type)},
                        {"data", std::move(text)},
                        {"size", std::int64_t(v.Data.size())},
                        {"truncated", cut},
                        {"exact", regDisplayExact(v)}});
}

Value summary(const RegValue& v) {
  const bool textual =
      v.Type == kRegSZ || v.Type == kRegExpandSZ || v.Type == kRegDword || v.Type == kRegMultiSZ || v.Type == kRegQword;
  auto [text, cut] = RegDisplay(v, textual ? 300 : 128);
  return Value::Object({{"type", RegTypeName(v.Type)}, {"data", std::move(text)}, {"truncated", cut}});
}

Value regChangeItem(std::string_view action, const RegPath& path, const std::string* name, const RegValue* old,
                    const RegValue* now) {
  Value item = Value::Object({{"action", action}, {"path", path.String()}});
  if (name) item.Add("name", *name);
  if (old) item.Add("old", summary(*old));
  if (now) item.Add("new", summary(*now));
  return item;
}

bool regSensitive(const std::vector<RegOp>& steps) {
  for (const auto& s : steps) {
    if (s.Kind == "delete_key") return true;
    const RegPath real = unaliased(s.Path);
    for (const auto& root : sensitiveRoots()) {
      if (Within(real, root)) return true;
    }
  }
  return false;
}

std::string regSummaryPath(const std::vector<RegOp>& steps) {
  return steps.empty() ? std::string() : steps.front().Path.String();
}

// Items in order while their sizes fit in limit; the first always has to fit.
std::pair<Value, std::int64_t> budgetChanges(const std::vector<Value>& items, std::int64_t limit) {
  Value kept = Value::Array();
  std::int64_t used = 0;
  std::size_t i = 0;
  for (; i < items.size(); ++i) {
    const std::int64_t size = itemSize(items[i]);
    if (used + size > limit) break;
    used += size;
    kept.Append(items[i]);
  }
  return {std::move(kept), std::int64_t(items.size() - i)};
}

RegOp keyStep(std::string kind, RegPath p) { return RegOp{std::move(kind), std::move(p), {}}; }

// An undo text is only worth keeping when applying it makes exactly its undo
// steps: a value of a type or name that the reader refuses, or a path it
// would read otherwise, would leave the registry changed for good.
base::Error checkUndoText(const std::vector<RegOp>& undo, const std::string& text, const RegPath& where) {
  auto back = ParseReg(text);
  std::string why;
  if (!back) {
    const auto* fault = back.error().As<RegParseError>();
    why = fault ? fault->Msg : back.error().Text();
  } else if (*back != regTextSteps(undo)) {
    why = "its text reads back as other steps";
  } else {
    return {};
  }
  return NewCodedError(
      "unsupported_value",
      fmt::format("What this would change under {} cannot be put back from a .reg file ({}), so nothing was changed.",
                  where.String(), why));
}

struct dumped {
  std::vector<RegOp> steps;
  std::int64_t keys = 0;
  std::int64_t values = 0;
};

struct plan {
  std::vector<Value> items;
  std::vector<RegOp> undo;
};

}  // namespace

// One registry request of a session.
class regOps {
 public:
  regOps(RegistryArea& s, const Request& r) : s_(s), r_(r), store_(*s.host_.Registry) {}

  RegistryArea::reply run() {
    const std::string_view op = r_.Op;
    if (op == "reg_hives") return hives();
    if (op == "reg_keys") return keys();
    if (op == "reg_values") return values();
    if (op == "reg_value") return value();
    if (op == "reg_count") return count();
    if (op == "reg_search") return search();
    if (op == "reg_export") return exportKey();
    if (op == "reg_import_preview") return importFile(false);
    if (op == "reg_import_apply") return importFile(true);
    if (op == "reg_create_key" || op == "reg_delete_key" || op == "reg_set_value" || op == "reg_rename_value" ||
        op == "reg_delete_value") {
      return write();
    }
    return Value();
  }

 private:
  using visitFn = std::function<std::pair<bool, base::Error>(const RegPath&)>;

  std::int64_t budget() const { return std::max<std::int64_t>(0, std::int64_t(s_.host_.maxBody()) - 8192); }

  Value fail(const base::Error& err) const {
    if (err.Is(ErrBadRequest)) return FailReply(r_.ID, "invalid_request", stripBadRequest(err.Text()));
    return FailReply(r_.ID, codeOf(err), err.Text());
  }
  Value fail(std::string_view code, std::string_view msg) const { return FailReply(r_.ID, code, msg); }

  base::Result<RegPath> resolvePath(const RegPath& p) {
    if (p.Hive != "HKEY_CURRENT_USER") return p;
    auto user = store_.CurrentUser();
    if (!user || user->Sid.empty()) return base::Fail(NewCodedError("no_current_user", std::string(kNoCurrentUser)));
    RegPath out{"HKEY_USERS", {user->Sid}};
    out.Parts.insert(out.Parts.end(), p.Parts.begin(), p.Parts.end());
    return out;
  }
  base::Result<RegPath> resolve(std::string_view text) {
    auto p = ParseRegPath(text);
    if (!p) return base::Fail(p.error());
    return resolvePath(*p);
  }

  // Breadth first from start; refused keys are neither visited nor expanded.
  base::Error walk(const base::Context& ctx, const RegPath& start, bool strict, const visitFn& visit) {
    std::deque<RegPath> queue{start};
    while (!queue.empty()) {
      if (base::Error err = ctx.Err()) return err;
      RegPath key = std::move(queue.front());
      queue.pop_front();
      if (refusedRegPath(key)) continue;
      auto [carryOn, err] = visit(key);
      if (err) return err;
      if (!carryOn) return {};
      auto subs = store_.SubKeys(key, r_.View);
      if (!subs) {
        if (strict) return subs.error();
        continue;
      }
      sortNames(*subs);
      for (auto& name : *subs) queue.push_back(child(key, name));
    }
    return {};
  }

  RegistryArea::reply hives() {
    auto user = store_.CurrentUser();
    const bool present = user && !user->Sid.empty();
    Value list = Value::Array();
    for (std::string_view h : RegHives()) {
      list.Append(Value::Object({{"path", h}, {"available", h != "HKEY_CURRENT_USER" || present}}));
    }
    Value current;
    if (present) current = Value::Object({{"sid", user->Sid}, {"account", user->Account}});
    return OkReply(r_.ID, Value::Object({{"hives", std::move(list)}, {"currentUser", std::move(current)}}));
  }

  // A page of items from offset: at most 2000, within the budget, one always.
  template <class T, class F>
  Value page(const std::vector<T>& all, std::string_view member, const RegPath& resolved, F item) {
    const std::int64_t total = std::int64_t(all.size());
    const std::int64_t start = std::clamp<std::int64_t>(r_.Offset, 0, total);
    const std::int64_t limit = budget();
    Value items = Value::Array();
    std::int64_t used = 0, next = start, sent = 0;
    for (; next < total && std::size_t(sent) < kPageItems; ++next) {
      Value v = item(all[std::size_t(next)]);
      const std::int64_t size = itemSize(v);
      if (sent > 0 && used + size > limit) break;
      used += size;
      items.Append(std::move(v));
      ++sent;
    }
    Value nextOffset;
    if (next < total) nextOffset = next;
    return OkReply(r_.ID, Value::Object({{"path", r_.Path},
                                         {"resolved", resolved.String()},
                                         {std::string(member), std::move(items)},
                                         {"total", total},
                                         {"offset", start},
                                         {"nextOffset", std::move(nextOffset)}}));
  }

  RegistryArea::reply keys() {
    auto path = resolve(r_.Path);
    if (!path) return fail(path.error());
    auto names = store_.SubKeys(*path, r_.View);
    if (!names) return fail(names.error());
    sortNames(*names);
    const bool users = path->Hive == "HKEY_USERS" && path->Parts.empty();
    return page(*names, "keys", *path, [&](const std::string& name) {
      Value item = Value::Object({{"name", name}});
      if (refusedRegPath(child(*path, name))) item.Add("refused", true);
      if (users && base::ASCIILower(name).starts_with("s-1-")) {
        std::string_view sid = name;
        const bool classes = sid.ends_with("_Classes");
        if (classes) sid.remove_suffix(8);
        if (std::string account = store_.AccountName(sid); !account.empty()) {
          item.Add("label", classes ? account + " (classes)" : account);
        }
      }
      return item;
    });
  }

  RegistryArea::reply values() {
    auto path = resolve(r_.Path);
    if (!path) return fail(path.error());
    auto list = store_.Values(*path, r_.View);
    if (!list) return fail(list.error());
    sortValues(*list);
    return page(*list, "values", *path, [](const RegValue& v) { return regValueItem(v, kValueCut); });
  }

  RegistryArea::reply value() {
    auto path = resolve(r_.Path);
    if (!path) return fail(path.error());
    auto v = store_.Value(*path, r_.View, r_.Name);
    if (!v) return fail(v.error());
    if (!*v) return fail("not_found", kValueGone);
    // A cut of zero would mean no cut at all.
    const std::int64_t cut = std::max<std::int64_t>(1, budget() / 4);
    return OkReply(r_.ID, Value::Object({{"path", r_.Path}, {"value", regValueItem(**v, cut)}}));
  }

  RegistryArea::reply count() {
    auto path = resolve(r_.Path);
    if (!path) return fail(path.error());
    auto there = store_.Exists(*path, r_.View);
    if (!there || !*there) return fail("not_found", kKeyGone);
    std::int64_t keys = 0, values = 0;
    bool truncated = false;
    base::Error err = walk(base::Context::Background(s_.s_.clock()), *path, false, [&](const RegPath& key) {
      if (keys >= kCountKeys) {
        truncated = true;
        return std::pair{false, base::Error()};
      }
      ++keys;
      if (auto vals = store_.Values(key, r_.View)) values += std::int64_t(vals->size());
      return std::pair{true, base::Error()};
    });
    if (err) return fail(err);
    return OkReply(
        r_.ID,
        Value::Object(
            {{"path", r_.Path}, {"keys", keys}, {"subkeys", keys - 1}, {"values", values}, {"truncated", truncated}}));
  }

  RegistryArea::reply search() {
    auto path = resolve(r_.Path);
    if (!path) return fail(path.error());
    auto [ctx, cancel, token] = s_.startSearch(r_.ID);
    const std::string query = regLower(r_.Query);
    const std::int64_t limit = budget();
    Value results = Value::Array();
    std::size_t held = 0;
    std::int64_t used = 0, keys = 0;
    std::string stoppedAt;
    const auto add = [&](Value v) {
      const std::int64_t size = itemSize(v);
      if (held >= kSearchResults || used + size > limit) {
        stoppedAt = "results";
        return false;
      }
      used += size;
      ++held;
      results.Append(std::move(v));
      return true;
    };
    const std::size_t depth = path->Parts.size();
    base::Error err = walk(ctx, *path, false, [&](const RegPath& key) {
      if (++keys > kSearchKeys) {
        stoppedAt = "keys";
        return std::pair{false, base::Error()};
      }
      if (r_.MatchKeys && key.Parts.size() > depth && regLower(key.Parts.back()).find(query) != std::string::npos) {
        if (!add(Value::Object({{"path", key.String()}, {"kind", "key"}}))) return std::pair{false, base::Error()};
      }
      if (r_.MatchValues || r_.MatchData) {
        auto vals = store_.Values(key, r_.View);
        if (!vals) return std::pair{true, base::Error()};
        sortValues(*vals);
        for (const auto& v : *vals) {
          Value found;
          if (r_.MatchValues && regLower(v.Name).find(query) != std::string::npos) {
            found = Value::Object(
                {{"path", key.String()}, {"kind", "value"}, {"name", v.Name}, {"type", RegTypeName(v.Type)}});
          } else if (r_.MatchData) {
            const std::string full = RegDisplay(v, 0).first;
            if (regLower(full).find(query) != std::string::npos) {
              found = Value::Object({{"path", key.String()},
                                     {"kind", "data"},
                                     {"name", v.Name},
                                     {"type", RegTypeName(v.Type)},
                                     {"data", cutRunes(full, 120).first}});
            }
          }
          if (!found.IsNull() && !add(std::move(found))) return std::pair{false, base::Error()};
        }
      }
      return std::pair{true, base::Error()};
    });
    s_.endSearch(token, cancel);
    bool cancelled = false;
    if (err.Is(base::ErrDeadlineExceeded)) {
      stoppedAt = "time";
    } else if (err) {
      cancelled = true;
    }
    return OkReply(r_.ID, Value::Object({{"path", r_.Path},
                                         {"results", std::move(results)},
                                         {"keysSearched", std::min(keys, kSearchKeys)},
                                         {"cancelled", cancelled},
                                         {"stoppedAt", stoppedAt.empty() ? Value() : Value(stoppedAt)}}));
  }

  // The steps that recreate start's tree; "too_large" once the estimate of
  // its text passes limit.
  base::Result<dumped> dump(const RegPath& start, std::int64_t limit) {
    dumped out;
    std::int64_t estimate = 0;
    base::Error err = walk(base::Context::Background(s_.s_.clock()), start, true, [&](const RegPath& key) {
      auto vals = store_.Values(key, r_.View);
      if (!vals) return std::pair{false, vals.error()};
      sortValues(*vals);
      out.steps.push_back(keyStep("key", key));
      ++out.keys;
      estimate += std::int64_t(key.String().size()) + 8;
      for (auto& v : *vals) {
        estimate += 3 * std::int64_t(v.Data.size()) + std::int64_t(v.Name.size()) + 16;
        out.steps.push_back(RegOp{"value", key, std::move(v)});
        ++out.values;
      }
      if (estimate > limit) return std::pair{false, errTooLarge};
      return std::pair{true, base::Error()};
    });
    if (err) return base::Fail(err);
    return out;
  }

  static bool tooLarge(const base::Error& err) { return err == errTooLarge; }

  RegistryArea::reply exportKey() {
    auto path = resolve(r_.Path);
    if (!path) return fail(path.error());
    auto there = store_.Exists(*path, r_.View);
    if (!there || !*there) return fail("not_found", kKeyGone);
    auto tree = dump(*path, kExportLimit);
    if (!tree) return tooLarge(tree.error()) ? fail("too_large", kExportTooLarge) : fail(tree.error());
    auto text = FormatReg(tree->steps);
    if (!text) return fail(text.error());
    if (std::int64_t(text->size()) > kExportLimit) return fail("too_large", kExportTooLarge);
    return OkReply(r_.ID, Value::Object({{"path", r_.Path},
                                         {"resolved", path->String()},
                                         {"content", std::move(*text)},
                                         {"keys", tree->keys},
                                         {"values", tree->values}}));
  }

  // The outermost key on the way down to p (p included) that is not there.
  base::Result<std::optional<RegPath>> firstMissing(const RegPath& p) {
    for (std::size_t n = 1; n <= p.Parts.size(); ++n) {
      RegPath at = prefix(p, n);
      auto there = store_.Exists(at, r_.View);
      if (!there) return base::Fail(there.error());
      if (!*there) return std::optional<RegPath>(std::move(at));
    }
    return std::optional<RegPath>();
  }

  // What step would change now, and the steps that undo it.
  base::Result<plan> planStep(const RegOp& step, std::int64_t limit) {
    plan out;
    if (step.Kind == "key") {
      auto missing = firstMissing(step.Path);
      if (!missing) return base::Fail(missing.error());
      if (!*missing) return out;
      out.items.push_back(regChangeItem("create_key", step.Path, nullptr, nullptr, nullptr));
      out.undo.push_back(keyStep("delete_key", **missing));
      return out;
    }
    if (step.Kind == "value") {
      auto missing = firstMissing(step.Path);
      if (!missing) return base::Fail(missing.error());
      std::optional<RegValue> old;
      if (!*missing) {
        auto cur = store_.Value(step.Path, r_.View, step.Value.Name);
        if (!cur) return base::Fail(cur.error());
        old = std::move(*cur);
        if (old && old->Type == step.Value.Type && old->Data == step.Value.Data) return out;
      }
      out.items.push_back(regChangeItem("set_value", step.Path, &step.Value.Name, old ? &*old : nullptr, &step.Value));
      if (*missing) {
        out.undo.push_back(keyStep("delete_key", **missing));
      } else if (old) {
        out.undo.push_back(RegOp{"value", step.Path, *old});
      } else {
        out.undo.push_back(RegOp{"delete_value", step.Path, RegValue{step.Value.Name, 0, {}}});
      }
      return out;
    }
    if (step.Kind == "delete_key") {
      auto there = store_.Exists(step.Path, r_.View);
      if (!there) return base::Fail(there.error());
      if (!*there) return out;
      if (base::Error err = checkRegDeletable(step.Path)) return base::Fail(err);
      auto tree = dump(step.Path, limit);
      if (!tree) return base::Fail(tree.error());
      Value item = regChangeItem("delete_key", step.Path, nullptr, nullptr, nullptr);
      item.Add("keys", tree->keys);
      item.Add("values", tree->values);
      out.items.push_back(std::move(item));
      out.undo = std::move(tree->steps);
      return out;
    }
    if (step.Kind == "delete_value") {
      // A key that is not there has no value to delete.
      auto there = store_.Exists(step.Path, r_.View);
      if (!there) return base::Fail(there.error());
      if (!*there) return out;
      auto cur = store_.Value(step.Path, r_.View, step.Value.Name);
      if (!cur) return base::Fail(cur.error());
      if (!*cur) return out;
      out.items.push_back(regChangeItem("delete_value", step.Path, &step.Value.Name, &**cur, nullptr));
      out.undo.push_back(RegOp{"value", step.Path, **cur});
      return out;
    }
    return base::Fail(base::NewError("unknown registry step"));
  }

  base::Error apply(const RegOp& step) {
    if (step.Kind == "key") return store_.CreateKey(step.Path, r_.View);
    if (step.Kind == "value") {
      if (base::Error err = store_.CreateKey(step.Path, r_.View)) return err;
      return store_.SetValue(step.Path, r_.View, step.Value);
    }
    if (step.Kind == "delete_key") {
      auto there = store_.Exists(step.Path, r_.View);
      if (!there) return there.error();
      return *there ? store_.DeleteTree(step.Path, r_.View) : base::Error();
    }
    if (step.Kind == "delete_value") {
      auto cur = store_.Value(step.Path, r_.View, step.Value.Name);
      if (!cur) return cur.error();
      return *cur ? store_.DeleteValue(step.Path, r_.View, step.Value.Name) : base::Error();
    }
    return base::NewError("unknown registry step");
  }

  struct ran {
    std::vector<Value> items;
    std::vector<RegOp> undo;
  };

  // The steps as one transaction: a failure puts back what was made before
  // it (and what the failing step may have made itself) and says so.
  base::Result<ran> runSteps(const std::vector<RegOp>& steps) {
    std::vector<std::vector<RegOp>> groups;
    std::vector<Value> items;
    std::int64_t used = 0;
    const auto rollBack = [&](base::Error err, const std::vector<RegOp>* own) -> base::Error {
      std::size_t failed = 0, total = 0;
      if (own) {
        for (const auto& u : *own) {
          if (apply(u)) ++failed;
        }
      }
      for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        for (const auto& u : *g) {
          ++total;
          if (apply(u)) ++failed;
        }
      }
      const std::size_t made = std::count_if(groups.begin(), groups.end(), [](const auto& g) { return !g.empty(); });
      if (made == 0 && failed == 0) return err;
      const std::string code = codeOf(err);
      std::string msg = err.Text();
      if (failed == 0) {
        msg += fmt::format(" The {} change{} made before this one {} undone.", made, made == 1 ? "" : "s",
                           made == 1 ? "was" : "were");
      } else {
        msg += fmt::format(
            " The {} change{} made before this one could not all be undone: {} of {} undo steps "
            "failed. Check the keys by hand.",
            made, made == 1 ? "" : "s", failed, total + (own ? own->size() : 0));
      }
      if (err.Is(ErrBadRequest)) return badf(stripBadRequest(msg));
      return NewCodedError(code, msg);
    };
    for (const auto& step : steps) {
      auto p = planStep(step, std::max<std::int64_t>(0, kUndoLimit - used));
      if (!p) return base::Fail(rollBack(tooLarge(p.error()) ? regUndoTooBig : p.error(), nullptr));
      if (!p->undo.empty()) {
        auto text = FormatReg(p->undo);
        if (!text) return base::Fail(rollBack(text.error(), nullptr));
        used += std::int64_t(text->size());
        if (used > kUndoLimit) return base::Fail(rollBack(regUndoTooBig, nullptr));
        if (base::Error err = checkUndoText(p->undo, *text, step.Path)) return base::Fail(rollBack(err, nullptr));
      }
      if (base::Error err = apply(step)) return base::Fail(rollBack(err, &p->undo));
      groups.push_back(std::move(p->undo));
      for (auto& i : p->items) items.push_back(std::move(i));
    }
    ran out;
    out.items = std::move(items);
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      for (auto& u : *g) out.undo.push_back(std::move(u));
    }
    return out;
  }

  RegistryArea::reply commit(const std::vector<RegOp>& steps) {
    const bool sensitive = regSensitive(steps);
    if (sensitive && !r_.ConfirmSensitive) return fail(errRegConfirmSensitive);
    auto done = runSteps(steps);
    if (!done) return fail(done.error());
    std::string undo;
    if (!done->undo.empty()) {
      auto text = FormatReg(done->undo);
      if (!text) return fail(text.error());
      undo = std::move(*text);
    }
    auto [kept, left] = budgetChanges(done->items, kChangesBudget);
    s_.host_.Log.Info(
        "remote tools registry change made",
        {{"op", r_.Op}, {"steps", std::int64_t(steps.size())}, {"changes", std::int64_t(done->items.size())}});
    return OkReply(r_.ID, Value::Object({{"view", r_.View},
                                         {"path", regSummaryPath(steps)},
                                         {"changes", std::move(kept)},
                                         {"changeCount", std::int64_t(done->items.size())},
                                         {"moreChanges", left},
                                         {"sensitive", sensitive},
                                         {"undo", std::move(undo)},
                                         {"undoSensitive", regSensitive(done->undo)}}));
  }

  base::Result<std::vector<RegOp>> opsFor() {
    auto path = resolve(r_.Path);
    if (!path) return base::Fail(path.error());
    const std::string_view op = r_.Op;
    const auto exists = [&](const RegPath& p) { return store_.Exists(p, r_.View); };
    if (op == "reg_create_key") {
      auto there = exists(*path);
      if (!there) return base::Fail(there.error());
      if (!*there) return base::Fail(NewCodedError("not_found", "The key to create it in is not there any more."));
      const RegPath made = child(*path, r_.Name);
      if (base::Error err = refusedRegPath(made)) return base::Fail(err);
      auto taken = exists(made);
      if (!taken) return base::Fail(taken.error());
      if (*taken) return base::Fail(NewCodedError("exists", "A key called " + r_.Name + " is already there."));
      return std::vector<RegOp>{keyStep("key", made)};
    }
    if (op == "reg_delete_key") {
      if (base::Error err = checkRegDeletable(*path)) return base::Fail(err);
      auto there = exists(*path);
      if (!there) return base::Fail(there.error());
      if (!*there) return base::Fail(NewCodedError("not_found", std::string(kKeyGone)));
      return std::vector<RegOp>{keyStep("delete_key", *path)};
    }
    if (op == "reg_set_value") {
      const auto type = regTypeNumber(r_.Type);
      if (!type)
        return base::Fail(
            badf("type must be REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
                 "REG_BINARY or REG_NONE"));
      auto bytes = ParseRegData(*type, r_.Data);
      if (!bytes) return base::Fail(bytes.error());
      auto there = exists(*path);
      if (!there) return base::Fail(there.error());
      if (!*there) return base::Fail(NewCodedError("not_found", std::string(kKeyGone)));
      auto cur = store_.Value(*path, r_.View, r_.Name);
      if (!cur) return base::Fail(cur.error());
      if (r_.Mode == "create" && *cur) {
        return base::Fail(NewCodedError("exists", "A value with that name is already there. Edit it instead."));
      }
      if (r_.Mode == "replace" && !*cur) return base::Fail(NewCodedError("not_found", std::string(kValueGone)));
      return std::vector<RegOp>{RegOp{"value", *path, RegValue{r_.Name, *type, std::move(*bytes)}}};
    }
    if (op == "reg_rename_value") {
      auto cur = store_.Value(*path, r_.View, r_.Name);
      if (!cur) return base::Fail(cur.error());
      if (!*cur) return base::Fail(NewCodedError("not_found", std::string(kValueGone)));
      if (base::EqualFold(r_.Name, r_.NewName)) {
        return base::Fail(NewCodedError("exists", "The new name is the same as the old one."));
      }
      auto taken = store_.Value(*path, r_.View, r_.NewName);
      if (!taken) return base::Fail(taken.error());
      if (*taken) return base::Fail(NewCodedError("exists", "A value called " + r_.NewName + " is already there."));
      RegValue moved = **cur;
      moved.Name = r_.NewName;
      return std::vector<RegOp>{RegOp{"value", *path, std::move(moved)},
                                RegOp{"delete_value", *path, RegValue{r_.Name, 0, {}}}};
    }
    if (op == "reg_delete_value") {
      auto cur = store_.Value(*path, r_.View, r_.Name);
      if (!cur) return base::Fail(cur.error());
      if (!*cur) return base::Fail(NewCodedError("not_found", std::string(kValueGone)));
      return std::vector<RegOp>{RegOp{"delete_value", *path, RegValue{r_.Name, 0, {}}}};
    }
    return base::Fail(base::NewError("not a registry change"));
  }

  RegistryArea::reply write() {
    auto steps = opsFor();
    if (!steps) return fail(steps.error());
    return commit(*steps);
  }

  RegistryArea::reply importFile(bool applying) {
    auto parsed = ParseReg(r_.Content);
    if (!parsed) return fail(parsed.error());
    std::vector<RegOp> steps = std::move(*parsed);
    for (auto& step : steps) {
      auto real = resolvePath(step.Path);
      if (!real) return fail(real.error());
      step.Path = std::move(*real);
      if (step.Kind == "delete_key") {
        if (base::Error err = checkRegDeletable(step.Path)) return fail(err);
      }
    }
    if (applying) return commit(steps);
    std::vector<Value> items;
    for (const auto& step : steps) {
      auto p = planStep(step, kUndoLimit);
      if (!p) return tooLarge(p.error()) ? fail(regUndoTooBig) : fail(p.error());
      for (auto& i : p->items) items.push_back(std::move(i));
    }
    const std::int64_t limit = std::max<std::int64_t>(0, std::int64_t(s_.host_.maxBody()) - 9216);
    auto [kept, left] = budgetChanges(items, limit);
    return OkReply(r_.ID, Value::Object({{"view", r_.View},
                                         {"steps", std::int64_t(steps.size())},
                                         {"changes", std::move(kept)},
                                         {"changeCount", std::int64_t(items.size())},
                                         {"moreChanges", left},
                                         {"sensitive", regSensitive(steps)}}));
  }

  RegistryArea& s_;
  const Request& r_;
  RegStore& store_;
};

RegistryArea::RegistryArea(SessionState& s) : s_(s), host_(s.host()) {}

std::unique_ptr<Area> NewRegistryArea(SessionState& s) { return std::make_unique<RegistryArea>(s); }

std::optional<Lane> RegistryArea::LaneOf(std::string_view op) const {
  if (op == "reg_search_cancel") return Lane::fast;
  if (op.starts_with("reg_")) return Lane::slow;
  return std::nullopt;
}

base::Error RegistryArea::Check(const Request& r) const { return checkRegistry(r); }

std::optional<contract::Value> RegistryArea::Handle(const Request& r, bool, std::uint64_t) {
  if (r.Op == "reg_search_cancel") {
    cancelSearch(r.SearchID);
    return contract::Value();
  }
  if (!host_.Registry) return FailReply(r.ID, "unsupported", kNoRegistry);
  return regOps(*this, r).run();
}

bool RegistryArea::Close() {
  std::vector<base::CancelFunc> searches;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [token, e] : searches_) searches.push_back(e.cancel);
  }
  // A search would otherwise run on to its own 120 s limit, past the session's
  // wait for its work and into its end, for results nobody is left to read;
  // cancelled, it ends at its next key.
  for (const auto& cancel : searches) cancel();
  return false;
}

std::tuple<base::Context, base::CancelFunc, std::uint64_t> RegistryArea::startSearch(std::int64_t id) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(s_.clock()), kSearchTime);
  std::uint64_t token = 0;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    token = ++nextSearch_;
    searches_[token] = searchEntry{id, cancel};
    closed = closed_;
  }
  // A search that waited for a worker until after Close ends at once, as the
  // ones running then did.
  if (closed) cancel();
  return {ctx, cancel, token};
}

void RegistryArea::endSearch(std::uint64_t token, const base::CancelFunc& cancel) {
  {
    std::lock_guard lock(mu_);
    searches_.erase(token);
  }
  cancel();
}

void RegistryArea::cancelSearch(std::int64_t id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The newest search under that id, as a later one with the same id
    // takes the id over.
    auto it = std::find_if(searches_.rbegin(), searches_.rend(), [&](const auto& e) { return e.second.id == id; });
    if (it == searches_.rend()) return;
    cancel = it->second.cancel;
  }
  cancel();
}

}  // namespace fernlight::remotetools
