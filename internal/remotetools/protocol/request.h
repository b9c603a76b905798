// The remote-tools request: one JSON object naming an operation, parsed and
// checked before anything touches the computer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::contract {
class Value;
}

namespace fernlight::remotetools {

// The largest request text that is parsed at all.
inline constexpr std::size_t kMaxRequest = 196608;

// The keys a request held.
class KeySet {
 public:
  void Add(std::string_view key) { keys_.emplace_back(key); }
  bool Has(std::string_view key) const;

 private:
  std::vector<std::string> keys_;
};

struct Request {
  std::string Op;
  std::int64_t ID = 0;
  std::string Shell;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::int64_t ConsoleID = 0;
  std::string Data;
  std::string Path;
  std::int64_t TransferID = 0;
  std::int64_t Offset = 0;
  std::string Folder;
  std::string Name;
  std::int64_t Size = 0;
  bool Overwrite = false;
  std::string SHA256;
  std::string NewName;
  bool Confirm = false;
  std::string Action;
  std::string StartType;
  std::int64_t PID = 0;
  std::string Log;
  std::optional<std::vector<std::string>> Levels;  // absent and null: no level filter
  std::string Since;
  std::string Until;
  std::string Source;
  std::optional<std::int64_t> EventID;  // null counts as absent
  std::int64_t PageSize = 0;
  std::int64_t Cursor = 0;
  std::string View;
  std::string Query;
  bool MatchKeys = false;
  bool MatchValues = false;
  bool MatchData = false;
  std::string Type;
  std::string Mode;
  std::string Content;
  bool ConfirmSensitive = false;
  std::int64_t SearchID = 0;
  // The members it held, for the checks of its area.
  KeySet Keys;
};

// The members one operation must and may carry ("op" is always allowed).
struct OpFields {
  std::string_view Op;
  std::vector<std::string_view> Required;
  std::vector<std::string_view> Optional;
};
// Every operation, in a fixed order.
std::span<const OpFields> AllOps();
const OpFields* FindOp(std::string_view op);
// The operations that carry no id and get no result reply.
bool OpHasID(std::string_view op);

// Parses and checks one request, apart from its area's own checks
// (Area::Check); every failure wraps ErrBadRequest.
base::Result<Request> Parse(std::string_view bytes);
// The same for a request read strictly already: tree, from a text of size bytes.
base::Result<Request> Parse(std::size_t size, const contract::Value& tree);

// The checks Parse runs last, given the keys present.
base::Error check(const Request& r, const KeySet& keys);
// A whole number member from lo to hi.
base::Error inRange(std::string_view key, std::int64_t v, std::int64_t lo, std::int64_t hi);
// A text member of least to most characters without NUL or control characters.
base::Error checkText(std::string_view key, std::string_view value, std::int64_t least, std::int64_t most);
// "", "a", "a or b", "a, b or c".
std::string joinOr(std::span<const std::string_view> names);
// Characters (code points) of valid UTF-8.
std::int64_t runeCount(std::string_view s);

}  // namespace fernlight::remotetools
