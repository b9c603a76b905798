#include "internal/rtc/envelope.h"

#include <fmt/format.h>

#include <optional>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::rtc {

const base::Error ErrTooLarge = base::NewError("signalling envelope exceeds 16 KB");

namespace {

using contract::Describe;
using contract::Value;
using contract::WrongType;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the object or array that text starts with (after white space) ends,
// or npos when its brackets do not close. Only bracket balance is tracked;
// the reader judges the rest.
size_t ContainerEnd(std::string_view text, size_t start) {
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Decoding over what is there already, member by member, the way the viewer's
// side of this record decodes it: names exact or regardless of case, no
// unknown members, null leaves scalars alone and empties objects and lists.
class decoder {
 public:
  base::Result<void> envelope(const Value& v, Envelope& e) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return base::Fail(base::NewError("want an object, got " + Describe(v)));
    static constexpr std::string_view kNames[] = {"v", "kind", "sdp", "candidate", "ice"};
    for (const contract::Member& m : v.Members()) {
      const std::string_view name = Match(kNames, m.key);
      base::Result<void> ok;
      if (name == "v") {
        ok = integer(m.value, "v", e.V);
      } else if (name == "kind") {
        ok = text(m.value, "kind", e.Kind);
      } else if (name == "sdp") {
        ok = text(m.value, "sdp", e.SDP);
      } else if (name == "candidate") {
        ok = candidate(m.value, e.Candidate);
      } else if (name == "ice") {
        ok = servers(m.value, e.ICE);
      } else {
        return base::Fail(base::NewError(fmt::format("unknown field {}", base::Quote(m.key))));
      }
      if (!ok) return ok;
    }
    return {};
  }

 private:
  template <size_t N>
  static std::string_view Match(const std::string_view (&names)[N], std::string_view key) {
    for (std::string_view n : names) {
      if (n == key) return n;
    }
    for (std::string_view n : names) {
      if (base::EqualFold(n, key)) return n;
    }
    return {};
  }

  static base::Result<void> text(const Value& v, std::string_view path, std::string& out) {
    if (v.IsNull()) return {};
    if (!v.IsString()) return base::Fail(WrongType(path, "text", v));
    out = v.Text();
    return {};
  }

  static base::Result<void> integer(const Value& v, std::string_view path, std::int64_t& out) {
    if (v.IsNull()) return {};
    auto n = contract::IntegerOf<std::int64_t>(v);
    if (!n) return base::Fail(WrongType(path, "an integer", v));
    out = *n;
    return {};
  }

  static base::Result<void> candidate(const Value& v, std::optional<Candidate>& out) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!v.IsObject()) return base::Fail(WrongType("candidate", "an object", v));
    if (!out) out.emplace();
    static constexpr std::string_view kNames[] = {"candidate", "sdpMid", "sdpMLineIndex"};
    for (const contract::Member& m : v.Members()) {
      const std::string_view name = Match(kNames, m.key);
      base::Result<void> ok;
      if (name == "candidate") {
        ok = text(m.value, "candidate.candidate", out->Candidate);
      } else if (name == "sdpMid") {
        ok = text(m.value, "candidate.sdpMid", out->SDPMid);
      } else if (name == "sdpMLineIndex") {
        if (m.value.IsNull()) continue;
        auto n = contract::IntegerOf<std::uint16_t>(m.value);
        if (!n) return base::Fail(WrongType("candidate.sdpMLineIndex", "an integer from 0 to 65535", m.value));
        out->SDPMLineIndex = *n;
      } else {
        return base::Fail(base::NewError(fmt::format("unknown field {} in candidate", base::Quote(m.key))));
      }
      if (!ok) return ok;
    }
    return {};
  }

  static base::Result<void> servers(const Value& v, std::vector<ICEServer>& out) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsArray()) return base::Fail(WrongType("ice", "a list of ICE servers", v));
    std::vector<ICEServer> list;
    for (const Value& element : v.Elements()) {
      ICEServer& s = list.emplace_back();
      if (element.IsNull()) continue;
      if (!element.IsObject()) return base::Fail(WrongType("ice", "a list of ICE servers", element));
      static constexpr std::string_view kNames[] = {"urls", "username", "credential"};
      for (const contract::Member& m : element.Members()) {
        const std::string_view name = Match(kNames, m.key);
        base::Result<void> ok;
        if (name == "urls") {
          ok = urls(m.value, s.URLs);
        } else if (name == "username") {
          ok = text(m.value, "ice.username", s.Username);
        } else if (name == "credential") {
          ok = text(m.value, "ice.credential", s.Credential);
        } else {
          return base::Fail(base::NewError(fmt::format("unknown field {} in ICE server", base::Quote(m.key))));
        }
        if (!ok) return ok;
      }
    }
    out = std::move(list);
    return {};
  }

  static base::Result<void> urls(const Value& v, std::vector<std::string>& out) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsArray()) return base::Fail(WrongType("ice.urls", "a list of text", v));
    std::vector<std::string> list;
    for (const Value& element : v.Elements()) {
      if (!element.IsNull() && !element.IsString()) return base::Fail(WrongType("ice.urls", "a list of text", element));
      list.push_back(element.Text());
    }
    out = std::move(list);
    return {};
  }
};

base::Result<void> CheckICE(const std::vector<ICEServer>& servers) {
  if (servers.size() > kMaxICEServers) {
    return base::Fail(
        base::NewError(fmt::format("{} ICE servers is more than the {} allowed", servers.size(), kMaxICEServers)));
  }
  for (const ICEServer& s : servers) {
    if (s.URLs.empty()) return base::Fail(base::NewError("ICE server without urls"));
    for (const std::string& url : s.URLs) {
      const size_t colon = url.find(':');
      if (colon == std::string::npos) {
        return base::Fail(base::NewError(fmt::format("ICE url {} has no scheme", base::Quote(url))));
      }
      const std::string scheme = base::ASCIILower(std::string_view(url).substr(0, colon));
      if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") {
        return base::Fail(base::NewError(fmt::format("ICE url {} is not stun or turn", base::Quote(url))));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> Marshal(const Envelope& e) {
  contract::Writer w({.escape_html = false});
  w.BeginObject();
  w.Key("v").Int(e.V == 0 ? 1 : e.V);
  w.Key("kind").String(e.Kind);
  if (!e.SDP.empty()) w.Key("sdp").String(e.SDP);
  if (e.Candidate) {
    w.Key("candidate").BeginObject();
    w.Key("candidate").String(e.Candidate->Candidate);
    w.Key("sdpMid").String(e.Candidate->SDPMid);
    w.Key("sdpMLineIndex").Uint(e.Candidate->SDPMLineIndex);
    w.EndObject();
  }
  if (!e.ICE.empty()) {
    w.Key("ice").BeginArray();
    for (const ICEServer& s : e.ICE) {
      w.BeginObject();
      w.Key("urls").BeginArray();
      for (const std::string& url : s.URLs) w.String(url);
      w.EndArray();
      if (!s.Username.empty()) w.Key("username").String(s.Username);
      if (!s.Credential.empty()) w.Key("credential").String(s.Credential);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  std::string out = w.Take();
  if (out.size() > kMaxEnvelopeSize) return base::Fail(ErrTooLarge);
  return out;
}

base::Result<Envelope> Parse(std::string_view text) {
  if (text.size() > kMaxEnvelopeSize) return base::Fail(ErrTooLarge);

  // One JSON value, then only white space. An object or array ends at its
  // closing bracket, so what follows it is trailing data; a bare value must
  // be followed by white space alone, or it is bad JSON.
  size_t start = 0;
  while (start < text.size() && IsJSONSpace(text[start])) ++start;
  size_t end = text.size();
  if (start < text.size() && (text[start] == '{' || text[start] == '[')) {
    end = ContainerEnd(text, start);
    if (end == std::string_view::npos) end = text.size();
  }
  auto value = contract::ParseJSON(text.substr(0, end));
  if (!value) return base::Fail(base::Wrap("unreadable envelope", value.error()));
  Envelope e;
  if (auto ok = decoder().envelope(*value, e); !ok) return base::Fail(base::Wrap("unreadable envelope", ok.error()));
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) return base::Fail(base::NewError("trailing data after the envelope"));
  }

  if (e.V != 1) return base::Fail(base::NewError(fmt::format("unsupported envelope version {}", e.V)));
  if (e.Kind == "offer" || e.Kind == "answer") {
    if (base::TrimSpace(e.SDP).empty()) return base::Fail(base::NewError(e.Kind + " without sdp"));
  } else if (e.Kind == "candidate") {
    if (!e.Candidate || base::TrimSpace(e.Candidate->Candidate).empty()) {
      return base::Fail(base::NewError("candidate without a candidate"));
    }
  } else if (e.Kind != "bye") {
    return base::Fail(base::NewError(fmt::format("unknown envelope kind {}", base::Quote(e.Kind))));
  }
  if (auto ok = CheckICE(e.ICE); !ok) return base::Fail(ok.error());
  return e;
}

}  // namespace fernlight::rtc
