#include "internal/remotetools/protocol/request.h"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

const std::vector<OpFields> kOps = {
    {"console_open", {"id", "shell", "cols", "rows"}, {}},
    {"console_input", {"consoleId", "data"}, {}},
    {"console_resize", {"consoleId", "cols", "rows"}, {}},
    {"console_interrupt", {"consoleId"}, {}},
    {"console_close", {"consoleId"}, {}},
    {"drives", {"id"}, {}},
    {"list_dir", {"id", "path"}, {"offset"}},
    {"download_open", {"id", "path"}, {}},
    {"download_chunk", {"id", "transferId", "offset"}, {}},
    {"download_close", {"transferId"}, {}},
    {"upload_open", {"id", "folder", "name", "size", "overwrite"}, {}},
    {"upload_chunk", {"id", "transferId", "offset", "data"}, {}},
    {"upload_finish", {"id", "transferId", "sha256"}, {}},
    {"upload_abort", {"transferId"}, {}},
    {"delete", {"id", "path", "confirm"}, {}},
    {"rename", {"id", "path", "newName", "confirm"}, {}},
    {"mkdir", {"id", "folder", "name", "confirm"}, {}},
    {"services", {"id"}, {}},
    {"service_control", {"id", "name", "action"}, {"confirm"}},
    {"service_start_type", {"id", "name", "startType", "confirm"}, {}},
    {"processes", {"id"}, {}},
    {"kill", {"id", "pid", "name", "confirm"}, {}},
    {"events", {"id", "log", "pageSize"}, {"levels", "since", "until", "source", "eventId", "cursor"}},
    {"reg_hives", {"id"}, {}},
    {"reg_keys", {"id", "path", "view"}, {"offset"}},
    {"reg_values", {"id", "path", "view"}, {"offset"}},
    {"reg_value", {"id", "path", "view", "name"}, {}},
    {"reg_count", {"id", "path", "view"}, {}},
    {"reg_search", {"id", "path", "view", "query", "matchKeys", "matchValues", "matchData"}, {}},
    {"reg_search_cancel", {"searchId"}, {}},
    {"reg_export", {"id", "path", "view"}, {}},
    {"reg_import_preview", {"id", "view", "content"}, {}},
    {"reg_import_apply", {"id", "view", "content", "confirm"}, {"confirmSensitive"}},
    {"reg_create_key", {"id", "path", "view", "name", "confirm"}, {"confirmSensitive"}},
    {"reg_delete_key", {"id", "path", "view", "confirm", "confirmSensitive"}, {}},
    {"reg_set_value", {"id", "path", "view", "name", "type", "data", "mode", "confirm"}, {"confirmSensitive"}},
    {"reg_rename_value", {"id", "path", "view", "name", "newName", "confirm"}, {"confirmSensitive"}},
    {"reg_delete_value", {"id", "path", "view", "name", "confirm"}, {"confirmSensitive"}},
};

using member = std::variant<std::string Request::*, std::int64_t Request::*, bool Request::*,
                            std::optional<std::vector<std::string>> Request::*, std::optional<std::int64_t> Request::*>;
struct binding {
  std::string_view key;
  member field;
};
const binding kBindings[] = {
    {"op", &Request::Op},
    {"id", &Request::ID},
    {"shell", &Request::Shell},
    {"cols", &Request::Cols},
    {"rows", &Request::Rows},
    {"consoleId", &Request::ConsoleID},
    {"data", &Request::Data},
    {"path", &Request::Path},
    {"transferId", &Request::TransferID},
    {"offset", &Request::Offset},
    {"folder", &Request::Folder},
    {"name", &Request::Name},
    {"size", &Request::Size},
    {"overwrite", &Request::Overwrite},
    {"sha256", &Request::SHA256},
    {"newName", &Request::NewName},
    {"confirm", &Request::Confirm},
    {"action", &Request::Action},
    {"startType", &Request::StartType},
    {"pid", &Request::PID},
    {"log", &Request::Log},
    {"levels", &Request::Levels},
    {"since", &Request::Since},
    {"until", &Request::Until},
    {"source", &Request::Source},
    {"eventId", &Request::EventID},
    {"pageSize", &Request::PageSize},
    {"cursor", &Request::Cursor},
    {"view", &Request::View},
    {"query", &Request::Query},
    {"matchKeys", &Request::MatchKeys},
    {"matchValues", &Request::MatchValues},
    {"matchData", &Request::MatchData},
    {"type", &Request::Type},
    {"mode", &Request::Mode},
    {"content", &Request::Content},
    {"confirmSensitive", &Request::ConfirmSensitive},
    {"searchId", &Request::SearchID},
};

base::Error wrongType(std::string_view key, std::string_view want) {
  return badf(fmt::format("wrong type: {} must be {}", key, want));
}

base::Error decodeMember(Request& r, std::string_view key, const contract::Value& v) {
  const binding* b =
      std::find_if(std::begin(kBindings), std::end(kBindings), [&](const binding& x) { return x.key == key; });
  if (b == std::end(kBindings)) return {};
  return std::visit(
      [&](auto field) -> base::Error {
        using F = std::remove_cvref_t<decltype(r.*field)>;
        if (v.IsNull()) {
          r.*field = F{};
          return {};
        }
        if constexpr (std::is_same_v<F, std::string>) {
          if (!v.IsString()) return wrongType(key, "a string");
          r.*field = v.Text();
        } else if constexpr (std::is_same_v<F, bool>) {
          if (!v.IsBool()) return wrongType(key, "a boolean");
          r.*field = v.Bool();
        } else if constexpr (std::is_same_v<F, std::int64_t>) {
          const auto n = contract::IntegerOf<std::int64_t>(v);
          if (!n) return wrongType(key, "a whole number in the 64-bit range");
          r.*field = *n;
        } else if constexpr (std::is_same_v<F, std::optional<std::int64_t>>) {
          const auto n = contract::IntegerOf<std::int64_t>(v);
          if (!n) return wrongType(key, "a whole number in the 64-bit range");
          r.*field = *n;
        } else {
          if (!v.IsArray()) return wrongType(key, "a list of strings");
          std::vector<std::string> list;
          for (const auto& e : v.Elements()) {
            if (!e.IsString()) return wrongType(key, "a list of strings");
            list.push_back(e.Text());
          }
          r.*field = std::move(list);
        }
        return {};
      },
      b->field);
}

}  // namespace

base::Error inRange(std::string_view key, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) return badf(fmt::format("{} must be from {} to {}", key, lo, hi));
  return {};
}

std::span<const OpFields> AllOps() { return kOps; }

const OpFields* FindOp(std::string_view op) {
  auto it = std::find_if(kOps.begin(), kOps.end(), [&](const OpFields& f) { return f.Op == op; });
  return it == kOps.end() ? nullptr : &*it;
}

bool OpHasID(std::string_view op) {
  const OpFields* f = FindOp(op);
  return f && std::find(f->Required.begin(), f->Required.end(), "id") != f->Required.end();
}

bool KeySet::Has(std::string_view key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }

std::int64_t runeCount(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::string joinOr(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

base::Error checkText(std::string_view key, std::string_view value, std::int64_t least, std::int64_t most) {
  const std::int64_t n = runeCount(value);
  if (n < least || n > most || value.find('\0') != std::string_view::npos) {
    return badf(fmt::format("{} must be text of {} to {} characters", key, least, most));
  }
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return badf(fmt::format("{} must not contain control characters", key));
  }
  return {};
}

base::Result<Request> Parse(std::string_view bytes) {
  if (bytes.size() > kMaxRequest) return base::Fail(badf("request too large"));
  auto tree = contract::ParseStrictJSON(bytes);
  if (!tree) return base::Fail(badf("not strict JSON: " + tree.error().Text()));
  return Parse(bytes.size(), *tree);
}

base::Result<Request> Parse(std::size_t size, const contract::Value& tree) {
  if (size > kMaxRequest) return base::Fail(badf("request too large"));
  if (!tree.IsObject()) return base::Fail(badf("request must be an object"));
  const contract::Value* opValue = tree.Find("op");
  const std::string op = opValue && opValue->IsString() ? opValue->Text() : std::string();
  const OpFields* fields = FindOp(op);
  if (!fields) return base::Fail(badf("unknown op " + base::Quote(op)));
  for (std::string_view key : fields->Required) {
    if (!tree.Find(key)) return base::Fail(badf(fmt::format("{} is required", key)));
  }
  KeySet keys;
  for (const auto& m : tree.Members()) {
    const bool allowed = m.key == "op" ||
                         std::find(fields->Required.begin(), fields->Required.end(), m.key) != fields->Required.end() ||
                         std::find(fields->Optional.begin(), fields->Optional.end(), m.key) != fields->Optional.end();
    if (!allowed) return base::Fail(badf(fmt::format("{} is not expected for {}", m.key, op)));
    keys.Add(m.key);
  }
  Request r;
  for (const auto& m : tree.Members()) {
    if (base::Error err = decodeMember(r, m.key, m.value)) return base::Fail(err);
  }
  if (base::Error err = check(r, keys)) return base::Fail(err);
  r.Keys = std::move(keys);
  return r;
}

base::Error check(const Request& r, const KeySet& keys) {
  constexpr std::int64_t kMaxID = 2147483647;
  constexpr std::int64_t k4GiB = std::int64_t(1) << 32;
  if (keys.Has("id")) {
    if (base::Error err = inRange("id", r.ID, 1, kMaxID)) return err;
  }
  if (keys.Has("consoleId")) {
    if (base::Error err = inRange("consoleId", r.ConsoleID, 1, 1000)) return err;
  }
  if (keys.Has("transferId")) {
    if (base::Error err = inRange("transferId", r.TransferID, 1, kMaxID)) return err;
  }
  if (keys.Has("offset")) {
    if (base::Error err = inRange("offset", r.Offset, 0, k4GiB)) return err;
  }
  if (keys.Has("path")) {
    if (base::Error err = checkText("path", r.Path, 1, 1024)) return err;
  }
  if (keys.Has("folder")) {
    if (base::Error err = checkText("folder", r.Folder, 1, 1024)) return err;
  }
  // What each operation holds beyond these, its area checks (Area::Check).
  return {};
}

}  // namespace fernlight::remotetools
