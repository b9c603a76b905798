// The host line protocol between the program and its chat host child: the
// records of both directions and their JSON lines. Members that are empty are
// left out; a line the parent writes carries one member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/chatwin/line_io.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

// Whether the page's message went out.
struct HostSent {
  std::int64_t ID = 0;
  bool OK = false;

  bool operator==(const HostSent&) const = default;
};

// A message the person sent from the page: the page's own number and the text
// as typed.
struct HostSend {
  std::int64_t ID = 0;
  std::string Text;

  bool operator==(const HostSend&) const = default;
};

// Parent to child.
struct HostIn {
  std::optional<chatwin::View> View;
  bool Show = false;
  bool Attention = false;
  std::optional<HostSent> Sent;
  std::optional<bool> Typing;
  bool Close = false;

  bool operator==(const HostIn&) const = default;
};

// Child to parent.
struct HostOut {
  std::string Event;  // "ready", "closed", "unavailable" or "error"
  std::string Reason;
  std::optional<HostSend> Send;
  std::optional<bool> Typing;

  bool operator==(const HostOut&) const = default;
};

// One JSON object, without the line end.
std::string EncodeHostIn(const HostIn& in);
std::string EncodeHostOut(const HostOut& out);

// A line that is not a JSON object, or whose members have the wrong types, does
// not decode; unknown members are ignored.
base::Result<HostIn> DecodeHostIn(std::string_view line);
base::Result<HostOut> DecodeHostOut(std::string_view line);

// The parent's "view" lines, each within the child's line limit with its line
// feed: when the whole conversation does not fit, its oldest lines are left out
// of that view, and the page drops them as it does lines the window no longer
// keeps. Each conversation line's JSON is kept from one view to the next, so a
// view with one new line costs the encoding of that line alone. For one thread.
class viewLines {
 public:
  explicit viewLines(std::size_t limit = kChildLineLimit) : limit_(limit) {}

  // {"view":...} and its line feed: EncodeHostIn's text whenever the whole view
  // fits. Empty when not even the view without its lines fits.
  std::string line(const View& view);
  // Conversation lines encoded so far.
  std::size_t encoded() const { return encoded_; }

 private:
  struct kept {
    ViewLine line;
    std::string json;
  };
  std::size_t limit_;
  std::unordered_map<std::int64_t, kept> kept_;  // by id, the lines of the last view
  std::size_t encoded_ = 0;
};

// A view as ViewJSON writes it; every key may be missing, none may have the
// wrong type.
base::Result<chatwin::View> ViewFromJSON(const contract::Value& v, std::string_view input);

}  // namespace fernlight::chatwin
