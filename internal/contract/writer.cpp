// The JSON writer: compact output, strings escaped as Go's encoding/json does.
#include <algorithm>
#include <array>
#include <charconv>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/number.h"

namespace fernlight::contract {

namespace {

// Per byte: 0 written as it is, 1 escaped, 2 the start of a non-ASCII character.
constexpr std::array<std::uint8_t, 256> makeClasses(bool escapeHTML) {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (escapeHTML) {
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
  }
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}

constexpr auto kHTMLClasses = makeClasses(true);
constexpr auto kPlainClasses = makeClasses(false);
constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
  out.append(esc, 6);
}

void appendValue(std::string& out, const Value& v, const WriteOptions& o);

void appendObject(std::string& out, const Value& v, const WriteOptions& o) {
  const auto& members = v.Members();
  out.push_back('{');
  if (o.sorted_keys && members.size() > 1) {
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    // Repeated keys keep their order: the pointers follow the stored order.
    std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) {
      const int c = a->key.compare(b->key);
      return c != 0 ? c < 0 : a < b;
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) out.push_back(',');
      AppendQuoted(out, order[i]->key, o.escape_html);
      out.push_back(':');
      appendValue(out, order[i]->value, o);
    }
  } else {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out.push_back(',');
      AppendQuoted(out, members[i].key, o.escape_html);
      out.push_back(':');
      appendValue(out, members[i].value, o);
    }
  }
  out.push_back('}');
}

void appendValue(std::string& out, const Value& v, const WriteOptions& o) {
  switch (v.Kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.Bool() ? "true" : "false"); return;
    case Kind::Number: out.append(v.Text()); return;
    case Kind::String: AppendQuoted(out, v.Text(), o.escape_html); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.Elements()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e, o);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: appendObject(out, v, o); return;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  const auto& classes = escapeHTML ? kHTMLClasses : kPlainClasses;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::uint8_t c = classes[b];
    if (c == 0) {
      ++i;
      continue;
    }
    if (c == 1) {
      out.append(s.data() + run, i - run);
      appendEscaped(out, b);
      run = ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kReplacementChar && d.size == 1) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end lines in JavaScript.
      out.append(s.data() + run, i - run);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      run = i += d.size;
    } else {
      i += d.size;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendJSON(std::string& out, const Value& v, WriteOptions options) { appendValue(out, v, options); }

std::string Write(const Value& v, WriteOptions options) {
  std::string out;
  appendValue(out, v, options);
  return out;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key, options_.escape_html);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, options_.escape_html);
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double d) {
  beforeValue();
  appendValue(out_, contract::Value(d), options_);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Write(const contract::Value& v) {
  beforeValue();
  appendValue(out_, v, options_);
  return *this;
}

Writer& Writer::RawJSON(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace fernlight::contract
