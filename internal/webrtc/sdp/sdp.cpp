#include "internal/webrtc/sdp/sdp.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "internal/base/text.h"

namespace fernlight::webrtc {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Words separated by runs of blanks.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The first word and what follows it, trimmed.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view s) {
  s = TrimBlanks(s);
  size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return {s.substr(0, i), TrimBlanks(s.substr(i))};
}

template <class T>
std::optional<T> Unsigned(std::string_view s, T max = std::numeric_limits<T>::max()) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::optional<int> PayloadType(std::string_view s) {
  auto v = Unsigned<int>(s, 127);
  return v;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~': return true;
    default: return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How a line is named in an error: its number and (the start of) its text.
std::string LineName(int number, std::string_view line) {
  constexpr size_t kShown = 80;
  std::string shown(line.substr(0, kShown));
  if (line.size() > kShown) shown += "...";
  return fmt::format("SDP line {} {}", number, base::Quote(shown));
}

enum class Level { kSession, kMedia };

class parser {
 public:
  base::Result<SessionDescription> run(std::string_view text) {
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      ++number_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_ = line;
      if (line.empty()) continue;  // stray blank lines carry nothing
      if (first) {
        if (line != "v=0") return fail("a description starts with \"v=0\"");
        first = false;
        continue;
      }
      if (auto why = handleLine(line); !why.empty()) return fail(why);
    }
    if (first) return base::Fail(base::NewError("SDP is empty"));
    if (!saw_origin_) return base::Fail(base::NewError("SDP has no o= line"));
    if (!saw_name_) return base::Fail(base::NewError("SDP has no s= line"));
    return std::move(d_);
  }

 private:
  std::unexpected<base::Error> fail(std::string_view why) const {
    return base::Fail(base::NewError(fmt::format("{}: {}", LineName(number_, line_), why)));
  }

  std::string handleLine(std::string_view line) {
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return "not a \"<letter>=<value>\" line";
    }
    for (char c : line) {
      if (c == '\0' || c == '\r') return "control character in the line";
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'm') return handleMedia(value);
    if (type == 'a') return handleAttribute(value);
    if (media_ == nullptr) return handleSessionLine(type, value);
    switch (type) {
      case 'i':
      case 'b':
      case 'k': media_->lines.push_back({type, std::string(value)}); return {};
      case 'c': {
        auto c = parseConnection(value);
        if (!c) return "a connection line is \"<nettype> <addrtype> <address>\"";
        media_->connections.push_back(*c);
        return {};
      }
      case 'v':
      case 'o':
      case 's':
      case 'u':
      case 'e':
      case 'p':
      case 't':
      case 'r':
      case 'z': return fmt::format("a {}= line may not stand inside a media section", type);
      default: return fmt::format("unknown line type '{}'", type);
    }
  }

  static std::optional<Connection> parseConnection(std::string_view value) {
    auto w = Words(value);
    if (w.size() != 3) return std::nullopt;
    return Connection{std::string(w[0]), std::string(w[1]), std::string(w[2])};
  }

  std::string handleSessionLine(char type, std::string_view value) {
    switch (type) {
      case 'v': return "a second v= line";
      case 'o': {
        if (saw_origin_) return "a second o= line";
        auto w = Words(value);
        if (w.size() != 6) return "an origin line has six fields";
        d_.origin = {std::string(w[0]), std::string(w[1]), std::string(w[2]),
                     std::string(w[3]), std::string(w[4]), std::string(w[5])};
        saw_origin_ = true;
        return {};
      }
      case 's':
        if (saw_name_) return "a second s= line";
        d_.session_name = std::string(value);
        saw_name_ = true;
        return {};
      case 'c': {
        if (d_.connection) return "a second session-level c= line";
        auto c = parseConnection(value);
        if (!c) return "a connection line is \"<nettype> <addrtype> <address>\"";
        d_.connection = *c;
        return {};
      }
      case 't': {
        auto w = Words(value);
        if (w.size() != 2 || !Unsigned<std::uint64_t>(w[0]) || !Unsigned<std::uint64_t>(w[1])) {
          return "a timing line is \"<start> <stop>\"";
        }
        if (!saw_time_) d_.times.clear();
        saw_time_ = true;
        d_.times.push_back(fmt::format("{} {}", w[0], w[1]));
        return {};
      }
      case 'i':
      case 'u':
      case 'e':
      case 'p':
      case 'b':
      case 'z':
      case 'k':
      case 'r': d_.lines.push_back({type, std::string(value)}); return {};
      default: return fmt::format("unknown line type '{}'", type);
    }
  }

  std::string handleMedia(std::string_view value) {
    if (!saw_origin_ || !saw_name_) return "a media section before the o= and s= lines";
    auto w = Words(value);
    if (w.size() < 4) return "a media line is \"<media> <port> <protocol> <format> ...\"";
    MediaDescription m;
    if (!IsToken(w[0])) return fmt::format("bad media type {}", base::Quote(w[0]));
    m.media = std::string(w[0]);
    std::string_view port = w[1];
    if (const size_t slash = port.find('/'); slash != std::string_view::npos) {
      auto count = Unsigned<std::uint32_t>(port.substr(slash + 1));
      if (!count || *count == 0) return fmt::format("bad port count in {}", base::Quote(port));
      m.port_count = *count;
      port = port.substr(0, slash);
    }
    auto p = Unsigned<std::uint16_t>(port);
    if (!p) return fmt::format("bad port {}", base::Quote(port));
    m.port = *p;
    m.protocol = std::string(w[2]);
    for (char c : m.protocol) {
      if (!IsTokenChar(c) && c != '/') return fmt::format("bad protocol {}", base::Quote(w[2]));
    }
    const bool rtp = m.IsRtp();
    for (size_t i = 3; i < w.size(); ++i) {
      if (rtp && !PayloadType(w[i])) return fmt::format("bad payload type {}", base::Quote(w[i]));
      if (!IsToken(w[i])) return fmt::format("bad format {}", base::Quote(w[i]));
      m.formats.emplace_back(w[i]);
    }
    d_.media.push_back(std::move(m));
    media_ = &d_.media.back();
    return {};
  }

  std::string handleAttribute(std::string_view text) {
    std::string_view name = text;
    std::optional<std::string_view> value;
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
      name = text.substr(0, colon);
      value = text.substr(colon + 1);
    }
    if (!IsToken(name)) return fmt::format("bad attribute name {}", base::Quote(name));
    auto why = typedAttribute(name, value);
    if (why == kUntyped) {
      if (media_ == nullptr) {
        d_.attributes.push_back({std::string(name), value ? std::optional<std::string>(*value) : std::nullopt});
      } else {
        media_->attributes.push_back({std::string(name), value ? std::optional<std::string>(*value) : std::nullopt});
      }
      return {};
    }
    return why;
  }

  static constexpr std::string_view kUntyped = "\x01";

  // Empty when the attribute was taken, kUntyped when it is kept as it is,
  // otherwise what is wrong with it.
  std::string typedAttribute(std::string_view name, std::optional<std::string_view> value) {
    TransportAttributes& t = media_ ? media_->transport : d_.transport;
    const bool session = media_ == nullptr;

    if (auto dir = ParseDirection(name)) {
      if (value) return "a direction takes no value";
      std::optional<Direction>& slot = session ? d_.direction : media_->direction;
      if (slot) return "a second direction attribute";
      slot = *dir;
      return {};
    }
    if (name == "ice-ufrag" || name == "ice-pwd") {
      std::optional<std::string>& slot = name == "ice-ufrag" ? t.ice_ufrag : t.ice_pwd;
      if (slot) return fmt::format("a second {}", name);
      auto w = value ? Words(*value) : std::vector<std::string_view>{};
      if (w.size() != 1) return fmt::format("{} takes one word", name);
      if (w[0].size() > 256) return fmt::format("{} is longer than 256 characters", name);
      slot = std::string(w[0]);
      return {};
    }
    if (name == "ice-options") {
      auto w = value ? Words(*value) : std::vector<std::string_view>{};
      if (w.empty()) return "ice-options without an option";
      for (auto o : w) t.ice_options.emplace_back(o);
      return {};
    }
    if (name == "fingerprint") {
      auto w = value ? Words(*value) : std::vector<std::string_view>{};
      if (w.size() != 2) return "a fingerprint is \"<hash function> <hex bytes>\"";
      if (!IsToken(w[0])) return fmt::format("bad hash function {}", base::Quote(w[0]));
      if (auto ok = CheckFingerprint(w[0], w[1]); !ok) return ok.error().Text();
      t.fingerprints.push_back({std::string(w[0]), std::string(w[1])});
      return {};
    }
    if (name == "setup") {
      if (t.setup) return "a second setup attribute";
      const std::string role = value ? base::ASCIILower(TrimBlanks(*value)) : std::string();
      if (role == "actpass")
        t.setup = SetupRole::kActpass;
      else if (role == "active")
        t.setup = SetupRole::kActive;
      else if (role == "passive")
        t.setup = SetupRole::kPassive;
      else if (role == "holdconn")
        t.setup = SetupRole::kHoldconn;
      else
        return "setup is one of actpass, active, passive and holdconn";
      return {};
    }
    if (name == "end-of-candidates") {
      if (value) return "end-of-candidates takes no value";
      t.end_of_candidates = true;
      return {};
    }
    if (name == "extmap") {
      std::vector<ExtMap>& list = session ? d_.extmaps : media_->extmaps;
      auto e = parseExtMap(value);
      if (!e) return e.error();
      for (const ExtMap& other : list) {
        if (other.id == e->id) return fmt::format("a second extmap with id {}", e->id);
      }
      list.push_back(std::move(*e));
      return {};
    }
    if (session) {
      if (name == "group") {
        auto w = value ? Words(*value) : std::vector<std::string_view>{};
        if (w.empty() || !IsToken(w[0])) return "a group is \"<semantics> <mid> ...\"";
        Group g{std::string(w[0]), {}};
        for (size_t i = 1; i < w.size(); ++i) {
          if (!IsToken(w[i])) return fmt::format("bad mid {} in the group", base::Quote(w[i]));
          g.mids.emplace_back(w[i]);
        }
        d_.groups.push_back(std::move(g));
        return {};
      }
      if (name == "ice-lite") {
        if (value) return "ice-lite takes no value";
        d_.ice_lite = true;
        return {};
      }
      return std::string(kUntyped);
    }
    return mediaAttribute(name, value);
  }

  std::expected<ExtMap, std::string> parseExtMap(std::optional<std::string_view> value) {
    if (!value) return std::unexpected("an extmap is \"<id>[/<direction>] <uri>\"");
    auto [head, rest] = FirstWord(*value);
    auto [uri, attrs] = FirstWord(rest);
    if (uri.empty()) return std::unexpected("an extmap is \"<id>[/<direction>] <uri>\"");
    ExtMap e;
    std::string_view id = head;
    if (const size_t slash = head.find('/'); slash != std::string_view::npos) {
      auto dir = ParseDirection(head.substr(slash + 1));
      if (!dir) return std::unexpected(fmt::format("bad extmap direction {}", base::Quote(head.substr(slash + 1))));
      e.direction = *dir;
      id = head.substr(0, slash);
    }
    auto n = Unsigned<int>(id, 255);
    if (!n || *n == 0) return std::unexpected(fmt::format("bad extmap id {}", base::Quote(id)));
    e.id = *n;
    e.uri = std::string(uri);
    e.attributes = std::string(attrs);
    return e;
  }

  std::string mediaAttribute(std::string_view name, std::optional<std::string_view> value) {
    MediaDescription& m = *media_;
    auto words = [&] { return value ? Words(*value) : std::vector<std::string_view>{}; };
    auto flag = [&](bool& slot) -> std::string {
      if (value) return fmt::format("{} takes no value", name);
      slot = true;
      return {};
    };
    if (name == "mid") {
      if (m.mid) return "a second mid";
      auto w = words();
      if (w.size() != 1 || !IsToken(w[0])) return "a mid is one word";
      m.mid = std::string(w[0]);
      return {};
    }
    if (name == "rtcp-mux") return flag(m.rtcp_mux);
    if (name == "rtcp-rsize") return flag(m.rtcp_rsize);
    if (name == "bundle-only") return flag(m.bundle_only);
    if (name == "candidate") {
      if (!value || TrimBlanks(*value).empty()) return "an empty candidate";
      m.candidates.push_back("candidate:" + std::string(TrimBlanks(*value)));
      return {};
    }
    if (name == "msid") {
      auto w = words();
      if (w.empty() || w.size() > 2) return "an msid is \"<stream> [<track>]\"";
      m.msids.push_back({std::string(w[0]), w.size() > 1 ? std::string(w[1]) : std::string()});
      return {};
    }
    if (name == "ssrc") {
      if (!value) return "an ssrc attribute is \"<ssrc> <attribute>[:<value>]\"";
      auto [id, rest] = FirstWord(*value);
      auto ssrc = Unsigned<std::uint32_t>(id);
      if (!ssrc) return fmt::format("bad ssrc {}", base::Quote(id));
      SsrcAttribute a;
      a.ssrc = *ssrc;
      if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
        a.attribute = std::string(rest.substr(0, colon));
        a.value = std::string(rest.substr(colon + 1));
      } else {
        a.attribute = std::string(rest);
      }
      if (!IsToken(a.attribute)) return "an ssrc attribute is \"<ssrc> <attribute>[:<value>]\"";
      m.ssrcs.push_back(std::move(a));
      return {};
    }
    if (name == "ssrc-group") {
      auto w = words();
      if (w.size() < 2 || !IsToken(w[0])) return "an ssrc-group is \"<semantics> <ssrc> ...\"";
      SsrcGroup g{std::string(w[0]), {}};
      for (size_t i = 1; i < w.size(); ++i) {
        auto ssrc = Unsigned<std::uint32_t>(w[i]);
        if (!ssrc) return fmt::format("bad ssrc {}", base::Quote(w[i]));
        g.ssrcs.push_back(*ssrc);
      }
      m.ssrc_groups.push_back(std::move(g));
      return {};
    }
    if (name == "sctp-port") {
      if (m.sctp_port) return "a second sctp-port";
      auto w = words();
      auto port = w.size() == 1 ? Unsigned<std::uint16_t>(w[0]) : std::nullopt;
      if (!port) return "sctp-port takes a port number";
      m.sctp_port = *port;
      return {};
    }
    if (name == "max-message-size") {
      if (m.max_message_size) return "a second max-message-size";
      auto w = words();
      auto size = w.size() == 1 ? Unsigned<std::uint64_t>(w[0]) : std::nullopt;
      if (!size) return "max-message-size takes a byte count";
      m.max_message_size = *size;
      return {};
    }
    if (name == "sctpmap") {
      auto w = words();
      if (w.size() < 2 || w.size() > 3) return "an sctpmap is \"<port> <protocol> [<streams>]\"";
      auto port = Unsigned<std::uint16_t>(w[0]);
      if (!port) return fmt::format("bad sctpmap port {}", base::Quote(w[0]));
      SctpMap s{*port, std::string(w[1]), std::nullopt};
      if (w.size() == 3) {
        auto streams = Unsigned<std::uint32_t>(w[2]);
        if (!streams) return fmt::format("bad sctpmap stream count {}", base::Quote(w[2]));
        s.streams = *streams;
      }
      m.sctpmaps.push_back(std::move(s));
      return {};
    }
    if (!m.IsRtp()) return std::string(kUntyped);
    if (name == "rtpmap") {
      auto w = words();
      if (w.size() != 2) return "an rtpmap is \"<payload type> <encoding>/<clock rate>[/<channels>]\"";
      auto pt = PayloadType(w[0]);
      if (!pt) return fmt::format("bad payload type {}", base::Quote(w[0]));
      if (m.FindRtpMap(*pt)) return fmt::format("a second rtpmap for payload type {}", *pt);
      std::string_view enc = w[1];
      RtpMap r;
      r.payload_type = *pt;
      const size_t s1 = enc.find('/');
      if (s1 == std::string_view::npos || s1 == 0)
        return "an rtpmap is \"<payload type> <encoding>/<clock rate>[/<channels>]\"";
      r.encoding = std::string(enc.substr(0, s1));
      std::string_view rest = enc.substr(s1 + 1);
      std::string_view clock = rest;
      if (const size_t s2 = rest.find('/'); s2 != std::string_view::npos) {
        clock = rest.substr(0, s2);
        auto ch = Unsigned<int>(rest.substr(s2 + 1), 255);
        if (!ch || *ch == 0) return fmt::format("bad channel count {}", base::Quote(rest.substr(s2 + 1)));
        r.channels = *ch;
      }
      auto rate = Unsigned<std::uint32_t>(clock);
      if (!rate || *rate == 0) return fmt::format("bad clock rate {}", base::Quote(clock));
      r.clock_rate = *rate;
      m.rtpmaps.push_back(std::move(r));
      return {};
    }
    if (name == "fmtp") {
      if (!value) return "an fmtp is \"<payload type> <parameters>\"";
      auto [head, rest] = FirstWord(*value);
      auto pt = PayloadType(head);
      if (!pt) return fmt::format("bad payload type {}", base::Quote(head));
      if (m.FindFmtp(*pt)) return fmt::format("a second fmtp for payload type {}", *pt);
      m.fmtps.push_back({*pt, std::string(rest)});
      return {};
    }
    if (name == "rtcp-fb") {
      if (!value) return "an rtcp-fb is \"<payload type> <type> [<parameter>]\"";
      auto [head, rest] = FirstWord(*value);
      auto [type, param] = FirstWord(rest);
      RtcpFb fb;
      if (head == "*") {
        fb.payload_type = kAnyPayloadType;
      } else if (auto pt = PayloadType(head)) {
        fb.payload_type = *pt;
      } else {
        return fmt::format("bad payload type {}", base::Quote(head));
      }
      if (!IsToken(type)) return "an rtcp-fb is \"<payload type> <type> [<parameter>]\"";
      fb.type = std::string(type);
      // Several words of parameter are kept with single spaces between them.
      auto pw = Words(param);
      for (size_t i = 0; i < pw.size(); ++i) {
        if (i) fb.parameter += ' ';
        fb.parameter += pw[i];
      }
      m.rtcp_fbs.push_back(std::move(fb));
      return {};
    }
    return std::string(kUntyped);
  }

  SessionDescription d_;
  MediaDescription* media_ = nullptr;  // the section being read; points into d_.media
  bool saw_origin_ = false;
  bool saw_name_ = false;
  bool saw_time_ = false;
  int number_ = 0;
  std::string_view line_;
};

void Put(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

void PutAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += "a=";
  out += name;
  out += ':';
  out += value;
  out += "\r\n";
}

void PutTransport(std::string& out, const TransportAttributes& t) {
  if (t.ice_ufrag) PutAttribute(out, "ice-ufrag", *t.ice_ufrag);
  if (t.ice_pwd) PutAttribute(out, "ice-pwd", *t.ice_pwd);
  if (!t.ice_options.empty()) PutAttribute(out, "ice-options", fmt::format("{}", fmt::join(t.ice_options, " ")));
  for (const Fingerprint& f : t.fingerprints) PutAttribute(out, "fingerprint", f.algorithm + " " + f.value);
  if (t.setup) PutAttribute(out, "setup", SetupRoleName(*t.setup));
}

void PutExtMaps(std::string& out, const std::vector<ExtMap>& list) {
  for (const ExtMap& e : list) {
    std::string v = std::to_string(e.id);
    if (e.direction) {
      v += '/';
      v += DirectionName(*e.direction);
    }
    v += ' ';
    v += e.uri;
    if (!e.attributes.empty()) {
      v += ' ';
      v += e.attributes;
    }
    PutAttribute(out, "extmap", v);
  }
}

void PutOthers(std::string& out, const std::vector<SdpAttribute>& list) {
  for (const SdpAttribute& a : list) {
    if (a.value) {
      PutAttribute(out, a.name, *a.value);
    } else {
      Put(out, "a=" + a.name);
    }
  }
}

void PutConnection(std::string& out, const Connection& c) {
  Put(out, fmt::format("c={} {} {}", c.net_type, c.addr_type, c.address));
}

void PutRtcpFb(std::string& out, const RtcpFb& fb) {
  std::string v = fb.payload_type == kAnyPayloadType ? std::string("*") : std::to_string(fb.payload_type);
  v += ' ';
  v += fb.type;
  if (!fb.parameter.empty()) {
    v += ' ';
    v += fb.parameter;
  }
  PutAttribute(out, "rtcp-fb", v);
}

void PutMedia(std::string& out, const MediaDescription& m) {
  std::string line = fmt::format("m={} {}", m.media, m.port);
  if (m.port_count) line += fmt::format("/{}", *m.port_count);
  line += ' ';
  line += m.protocol;
  for (const std::string& f : m.formats) {
    line += ' ';
    line += f;
  }
  Put(out, line);
  for (const SdpLine& l : m.lines) {
    if (l.type == 'i') Put(out, fmt::format("{}={}", l.type, l.value));
  }
  for (const Connection& c : m.connections) PutConnection(out, c);
  for (const SdpLine& l : m.lines) {
    if (l.type != 'i') Put(out, fmt::format("{}={}", l.type, l.value));
  }
  PutTransport(out, m.transport);
  if (m.mid) PutAttribute(out, "mid", *m.mid);
  if (m.bundle_only) Put(out, "a=bundle-only");
  PutExtMaps(out, m.extmaps);
  if (m.direction) Put(out, fmt::format("a={}", DirectionName(*m.direction)));
  for (const Msid& id : m.msids) {
    PutAttribute(out, "msid", id.track.empty() ? id.stream : id.stream + " " + id.track);
  }
  if (m.rtcp_mux) Put(out, "a=rtcp-mux");
  if (m.rtcp_rsize) Put(out, "a=rtcp-rsize");
  // Each payload type's feedback and parameters beside its rtpmap, as people read them.
  std::vector<bool> fb_done(m.rtcp_fbs.size()), fmtp_done(m.fmtps.size());
  for (const RtpMap& r : m.rtpmaps) {
    std::string v = fmt::format("{} {}/{}", r.payload_type, r.encoding, r.clock_rate);
    if (r.channels) v += fmt::format("/{}", r.channels);
    PutAttribute(out, "rtpmap", v);
    for (size_t i = 0; i < m.rtcp_fbs.size(); ++i) {
      if (m.rtcp_fbs[i].payload_type == r.payload_type) {
        PutRtcpFb(out, m.rtcp_fbs[i]);
        fb_done[i] = true;
      }
    }
    for (size_t i = 0; i < m.fmtps.size(); ++i) {
      if (m.fmtps[i].payload_type == r.payload_type) {
        PutAttribute(out, "fmtp", fmt::format("{} {}", r.payload_type, m.fmtps[i].parameters));
        fmtp_done[i] = true;
      }
    }
  }
  for (size_t i = 0; i < m.rtcp_fbs.size(); ++i) {
    if (!fb_done[i]) PutRtcpFb(out, m.rtcp_fbs[i]);
  }
  for (size_t i = 0; i < m.fmtps.size(); ++i) {
    if (!fmtp_done[i]) PutAttribute(out, "fmtp", fmt::format("{} {}", m.fmtps[i].payload_type, m.fmtps[i].parameters));
  }
  if (m.sctp_port) PutAttribute(out, "sctp-port", std::to_string(*m.sctp_port));
  for (const SctpMap& s : m.sctpmaps) {
    std::string v = fmt::format("{} {}", s.port, s.protocol);
    if (s.streams) v += fmt::format(" {}", *s.streams);
    PutAttribute(out, "sctpmap", v);
  }
  if (m.max_message_size) PutAttribute(out, "max-message-size", std::to_string(*m.max_message_size));
  for (const SsrcGroup& g : m.ssrc_groups) {
    std::string v = g.semantics;
    for (auto s : g.ssrcs) v += fmt::format(" {}", s);
    PutAttribute(out, "ssrc-group", v);
  }
  for (const SsrcAttribute& s : m.ssrcs) {
    std::string v = fmt::format("{} {}", s.ssrc, s.attribute);
    if (s.value) {
      v += ':';
      v += *s.value;
    }
    PutAttribute(out, "ssrc", v);
  }
  for (const std::string& c : m.candidates) Put(out, "a=" + c);
  if (m.transport.end_of_candidates) Put(out, "a=end-of-candidates");
  PutOthers(out, m.attributes);
}

}  // namespace

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
  }
  return "inactive";
}

std::optional<Direction> ParseDirection(std::string_view name) {
  if (name == "sendrecv") return Direction::kSendRecv;
  if (name == "sendonly") return Direction::kSendOnly;
  if (name == "recvonly") return Direction::kRecvOnly;
  if (name == "inactive") return Direction::kInactive;
  return std::nullopt;
}

std::string_view SetupRoleName(SetupRole r) {
  switch (r) {
    case SetupRole::kActpass: return "actpass";
    case SetupRole::kActive: return "active";
    case SetupRole::kPassive: return "passive";
    case SetupRole::kHoldconn: return "holdconn";
  }
  return "holdconn";
}

bool MediaDescription::IsRtp() const { return protocol.find("RTP/") != std::string::npos; }

const RtpMap* MediaDescription::FindRtpMap(int payload_type) const {
  for (const RtpMap& r : rtpmaps) {
    if (r.payload_type == payload_type) return &r;
  }
  return nullptr;
}

const Fmtp* MediaDescription::FindFmtp(int payload_type) const {
  for (const Fmtp& f : fmtps) {
    if (f.payload_type == payload_type) return &f;
  }
  return nullptr;
}

std::vector<RtcpFb> MediaDescription::FeedbackFor(int payload_type) const {
  std::vector<RtcpFb> out;
  for (const RtcpFb& fb : rtcp_fbs) {
    if (fb.payload_type == payload_type || fb.payload_type == kAnyPayloadType) out.push_back(fb);
  }
  return out;
}

const Group* SessionDescription::FindGroup(std::string_view semantics) const {
  for (const Group& g : groups) {
    if (base::EqualFold(g.semantics, semantics)) return &g;
  }
  return nullptr;
}

base::Result<SessionDescription> ParseSDP(std::string_view text) { return parser().run(text); }

std::string WriteSDP(const SessionDescription& d) {
  std::string out;
  Put(out, "v=0");
  const Origin& o = d.origin;
  Put(out, fmt::format("o={} {} {} {} {} {}", o.username, o.session_id, o.session_version, o.net_type, o.addr_type,
                       o.address));
  Put(out, "s=" + d.session_name);
  for (const SdpLine& l : d.lines) Put(out, fmt::format("{}={}", l.type, l.value));
  if (d.connection) PutConnection(out, *d.connection);
  for (const std::string& t : d.times) Put(out, "t=" + t);
  for (const Group& g : d.groups) {
    std::string v = g.semantics;
    for (const std::string& mid : g.mids) {
      v += ' ';
      v += mid;
    }
    PutAttribute(out, "group", v);
  }
  if (d.ice_lite) Put(out, "a=ice-lite");
  PutTransport(out, d.transport);
  if (d.direction) Put(out, fmt::format("a={}", DirectionName(*d.direction)));
  PutExtMaps(out, d.extmaps);
  if (d.transport.end_of_candidates) Put(out, "a=end-of-candidates");
  PutOthers(out, d.attributes);
  for (const MediaDescription& m : d.media) PutMedia(out, m);
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseFmtpParameters(std::string_view parameters) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= parameters.size()) {
    size_t end = parameters.find(';', pos);
    if (end == std::string_view::npos) end = parameters.size();
    std::string_view pair = TrimBlanks(parameters.substr(pos, end - pos));
    pos = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(pair), std::string());
    } else {
      out.emplace_back(std::string(TrimBlanks(pair.substr(0, eq))), std::string(TrimBlanks(pair.substr(eq + 1))));
    }
  }
  return out;
}

std::optional<std::string> FmtpParameter(std::string_view parameters, std::string_view name) {
  std::optional<std::string> found;
  for (auto& [k, v] : ParseFmtpParameters(parameters)) {
    if (base::EqualFold(k, name)) found = v;
  }
  return found;
}

base::Result<void> CheckFingerprint(std::string_view algorithm, std::string_view value) {
  size_t bytes = 0;
  size_t i = 0;
  while (true) {
    if (i + 2 > value.size() || !IsHex(value[i]) || !IsHex(value[i + 1])) {
      return base::Fail(
          base::NewError(fmt::format("fingerprint {} is not colon-separated hex bytes", base::Quote(value))));
    }
    ++bytes;
    i += 2;
    if (i == value.size()) break;
    if (value[i] != ':') {
      return base::Fail(
          base::NewError(fmt::format("fingerprint {} is not colon-separated hex bytes", base::Quote(value))));
    }
    ++i;
  }
  struct Known {
    std::string_view name;
    size_t bytes;
  };
  static constexpr Known kKnown[] = {{"sha-1", 20},   {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48},
                                     {"sha-512", 64}, {"md5", 16},     {"md2", 16}};
  for (const Known& k : kKnown) {
    if (base::EqualFold(algorithm, k.name) && bytes != k.bytes) {
      return base::Fail(base::NewError(fmt::format("a {} fingerprint has {} bytes, not {}", k.name, k.bytes, bytes)));
    }
  }
  return {};
}

}  // namespace fernlight::webrtc
