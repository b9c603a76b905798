// The host line protocol between the program and its chat host child: the
// records of both directions and their JSON lines. Members that are empty are
// left out; a line the parent writes carries one member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

// Whether the page's message went out.
struct HostSent {
  std::int64_t ID = 0;
  bool OK = false;
};

// A message the person sent from the page: the page's own number and the text
// as typed.
struct HostSend {
  std::int64_t ID = 0;
  std::string Text;
};

// Parent to child.
struct HostIn {
  std::optional<chatwin::View> View;
  bool Show = false;
  bool Attention = false;
  std::optional<HostSent> Sent;
  std::optional<bool> Typing;
  bool Close = false;
};

// Child to parent.
struct HostOut {
  std::string Event;  // "ready", "closed", "unavailable" or "error"
  std::string Reason;
  std::optional<HostSend> Send;
  std::optional<bool> Typing;
};

// One JSON object, without the line end.
std::string EncodeHostIn(const HostIn& in);
std::string EncodeHostOut(const HostOut& out);

// A line that is not a JSON object, or whose members have the wrong types, does
// not decode; unknown members are ignored.
base::Result<HostIn> DecodeHostIn(std::string_view line);
base::Result<HostOut> DecodeHostOut(std::string_view line);

// A view as ViewJSON writes it; every key may be missing, none may have the
// wrong type.
base::Result<chatwin::View> ViewFromJSON(const contract::Value& v, std::string_view input);

}  // namespace fernlight::chatwin
