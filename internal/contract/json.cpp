// The JSON readers. One recursive-descent parser serves both: the strict mode
// refuses what a lenient decoder lets through (invalid UTF-8, repeated keys,
// deep nesting, numbers that overflow, lone surrogates); the lenient mode reads
// records the way Go's encoding/json does (repeated keys kept, invalid UTF-8 and
// lone surrogates in strings become U+FFFD).
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/number.h"
#include "internal/contract/record.h"

namespace fernlight::contract {

namespace {

static_assert(std::endian::native == std::endian::little, "the word scans assume little-endian loads");

constexpr int kStrictMaxDepth = 32;
// The lenient reader only guards its own stack; records are a few levels deep.
constexpr int kLenientMaxDepth = 512;
// Objects up to this many members check repeated keys by comparing; larger
// ones index their keys.
constexpr std::size_t kLinearKeyCheck = 16;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit set in the bytes of w equal to zero; exact up to the lowest flagged byte.
inline std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// High bit set in the bytes that end a plain run of string text: a quote, a
// backslash or a control byte (and, when lenient, any non-ASCII byte); exact
// up to the lowest flagged byte.
template <bool kStrict>
inline std::uint64_t stringStops(std::uint64_t w) {
  std::uint64_t m = zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
  if constexpr (!kStrict) m |= w & kHighs;
  return m;
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (p + 4 <= end), or -1.
inline int hex4(const char* p) {
  int a = hexValue(p[0]), b = hexValue(p[1]), c = hexValue(p[2]), d = hexValue(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

inline void appendUTF8(std::string& out, std::uint32_t r) {
  char buf[4];
  if (r < 0x80) {
    out.push_back(char(r));
    return;
  }
  std::size_t n;
  if (r < 0x800) {
    buf[0] = char(0xC0 | (r >> 6));
    buf[1] = char(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = char(0xE0 | (r >> 12));
    buf[1] = char(0x80 | ((r >> 6) & 0x3F));
    buf[2] = char(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = char(0xF0 | (r >> 18));
    buf[1] = char(0x80 | ((r >> 12) & 0x3F));
    buf[2] = char(0x80 | ((r >> 6) & 0x3F));
    buf[3] = char(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Length of the valid UTF-8 sequence at p (a non-ASCII lead byte), or 0.
inline std::size_t validSequence(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = end - p;
  const unsigned c = p[0];
  auto cont = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // encoded surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (;;) {
    // Most input is ASCII: skip it 32 and then 8 bytes at a time.
    while (end - p >= 32) {
      const char* c = reinterpret_cast<const char*>(p);
      if ((load8(c) | load8(c + 8) | load8(c + 16) | load8(c + 24)) & kHighs) break;
      p += 32;
    }
    while (end - p >= 8) {
      std::uint64_t w = load8(reinterpret_cast<const char*>(p)) & kHighs;
      if (w) {
        p += std::countr_zero(w) / 8;
        break;
      }
      p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    if (p == end) return true;
    const std::size_t n = validSequence(p, end);
    if (n == 0) return false;
    p += n;
  }
}

struct fault {
  const char* reason = nullptr;  // nullptr: duplicate key
  std::size_t offset = 0;
  std::string key;
};

// Checks the keys of one large object for repeats. The keys live in the
// parser's member stack, which may move while nested values are read, so the
// table holds their indexes.
class keyIndex {
 public:
  keyIndex(const std::vector<Member>& members, std::size_t base) : members_(members), base_(base) {}

  // Adds the key of members_[base_ + i]; false when an equal key was there.
  bool insert(std::size_t i) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (!place(i)) return false;
    ++count_;
    return true;
  }

 private:
  std::string_view key(std::size_t i) const { return members_[base_ + i].key; }

  bool place(std::size_t i) {
    const std::string_view k = key(i);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t h = std::hash<std::string_view>{}(k)&mask;; h = (h + 1) & mask) {
      if (slots_[h] == 0) {
        slots_[h] = static_cast<std::uint32_t>(i + 1);
        return true;
      }
      if (key(slots_[h] - 1) == k) return false;
    }
  }

  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (std::uint32_t s : old) {
      if (s) place(s - 1);
    }
  }

  const std::vector<Member>& members_;
  std::size_t base_;
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace

template <bool kStrict>
class parser {
 public:
  explicit parser(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  base::Result<Value> run() {
    Value v;
    if (!parseValue(0, v)) return failure();
    skipSpace();
    if (p_ != end_) {
      fail("trailing content", p_);
      return failure();
    }
    return v;
  }

 private:
  static constexpr int kMaxDepth = kStrict ? kStrictMaxDepth : kLenientMaxDepth;

  bool fail(const char* reason, const char* at) {
    fault_.reason = reason;
    fault_.offset = at - begin_;
    return false;
  }

  std::unexpected<base::Error> failure() const {
    if (!fault_.reason) {
      return base::Fail(
          base::Error(std::make_shared<Error>(std::string(kDuplicateKey), "duplicate key " + base::Quote(fault_.key))));
    }
    return base::Fail(base::Error(std::make_shared<Error>(
        std::string(kMalformedJSON), fmt::format("{} at offset {}", fault_.reason, fault_.offset))));
  }

  void skipSpace() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  bool parseValue(int depth, Value& out) {
    if (depth > kMaxDepth) return fail("nesting too deep", p_);
    skipSpace();
    if (p_ == end_) return fail("unexpected end", end_);
    const char* start = p_;
    switch (*p_) {
      case '{':
        if (!parseObject(depth, out)) return false;
        break;
      case '[':
        if (!parseArray(depth, out)) return false;
        break;
      case '"':
        new (&out.text_) std::string();
        out.kind_ = Kind::String;
        if (!parseString(out.text_)) return false;
        break;
      case 't':
        if (end_ - p_ < 4 || std::memcmp(p_, "true", 4) != 0) return fail("unexpected token", p_);
        p_ += 4;
        out.kind_ = Kind::Bool;
        out.bool_ = true;
        break;
      case 'f':
        if (end_ - p_ < 5 || std::memcmp(p_, "false", 5) != 0) return fail("unexpected token", p_);
        p_ += 5;
        out.kind_ = Kind::Bool;
        break;
      case 'n':
        if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return fail("unexpected token", p_);
        p_ += 4;
        break;
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          if (!parseNumber(out)) return false;
          break;
        }
        return fail("unexpected token", p_);
    }
    out.begin_ = start - begin_;
    out.end_ = p_ - begin_;
    return true;
  }

  bool parseNumber(Value& out) {
    const char* s = p_;
    const char* e = MatchNumber(s, end_);
    if (e == s) return fail("bad number", s);
    p_ = e;
    if constexpr (kStrict) {
      if (NumberOverflows(s, e)) return fail("number out of range", e);
    }
    new (&out.text_) std::string(s, e);
    out.kind_ = Kind::Number;
    return true;
  }

  bool parseArray(int depth, Value& out) {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      new (&out.elements_) std::vector<Value>();
      out.kind_ = Kind::Array;
      return true;
    }
    const std::size_t base = elements_.size();
    for (;;) {
      Value v;
      if (!parseValue(depth + 1, v)) return false;
      elements_.push_back(std::move(v));
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        break;
      }
      return fail("expected comma or closing bracket", p_);
    }
    new (&out.elements_)
        std::vector<Value>(std::make_move_iterator(elements_.begin() + base), std::make_move_iterator(elements_.end()));
    out.kind_ = Kind::Array;
    elements_.resize(base);
    return true;
  }

  bool parseObject(int depth, Value& out) {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      new (&out.members_) std::vector<Member>();
      out.kind_ = Kind::Object;
      return true;
    }
    const std::size_t base = members_.size();
    std::unique_ptr<keyIndex> index;
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return fail("expected key", p_);
      members_.emplace_back(std::string(), Value());
      if (!parseString(members_.back().key)) return false;
      if constexpr (kStrict) {
        if (!uniqueKey(base, index)) return false;
      }
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("expected colon", p_);
      ++p_;
      // Read into a local: the member stack may move while the value is read.
      Value v;
      if (!parseValue(depth + 1, v)) return false;
      members_.back().value = std::move(v);
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        break;
      }
      return fail("expected comma or closing brace", p_);
    }
    new (&out.members_)
        std::vector<Member>(std::make_move_iterator(members_.begin() + base), std::make_move_iterator(members_.end()));
    out.kind_ = Kind::Object;
    members_.resize(base);
    return true;
  }

  // Whether the key just read (the last on the member stack) is new in its object.
  bool uniqueKey(std::size_t base, std::unique_ptr<keyIndex>& index) {
    const std::size_t n = members_.size() - base;  // members so far, the new one included
    const std::string& key = members_.back().key;
    bool repeated = false;
    if (index) {
      repeated = !index->insert(n - 1);
    } else {
      for (std::size_t i = base; i + 1 < members_.size(); ++i) {
        if (members_[i].key == key) {
          repeated = true;
          break;
        }
      }
      if (!repeated && n == kLinearKeyCheck) {
        index = std::make_unique<keyIndex>(members_, base);
        for (std::size_t i = 0; i < n; ++i) index->insert(i);
      }
    }
    if (repeated) {
      fault_.reason = nullptr;
      fault_.key = key;
      return false;
    }
    return true;
  }

  // Reads the string whose opening quote is at p_ into out.
  bool parseString(std::string& out) {
    const char* s = p_ + 1;
    const char* run = s;  // start of the text not yet copied
    bool lone = false;    // a surrogate escape without its partner
    for (;;) {
      // Skip plain text eight bytes at a time.
      while (end_ - s >= 8) {
        const std::uint64_t m = stringStops<kStrict>(load8(s));
        if (m) {
          s += std::countr_zero(m) / 8;
          break;
        }
        s += 8;
      }
      if (s == end_) return fail("unterminated string", end_);
      const unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"') {
        out.append(run, s);
        p_ = s + 1;
        if (kStrict && lone) return fail("lone surrogate in string", p_);
        return true;
      }
      if (c < 0x20) return fail("control character in string", s);
      if (c == '\\') {
        out.append(run, s);
        if (!parseEscape(s, out, lone)) return false;
        run = s;
        continue;
      }
      if (c >= 0x80) {
        if constexpr (kStrict) {
          ++s;  // the input is valid UTF-8 already
        } else {
          const std::size_t n =
              validSequence(reinterpret_cast<const unsigned char*>(s), reinterpret_cast<const unsigned char*>(end_));
          if (n) {
            s += n;
          } else {
            out.append(run, s);
            out.append("\xEF\xBF\xBD");
            run = ++s;
          }
        }
        continue;
      }
      ++s;  // plain byte in the tail shorter than a word
    }
  }

  // Resolves the escape whose backslash is at s; s moves past it.
  bool parseEscape(const char*& s, std::string& out, bool& lone) {
    if (end_ - s < 2) return fail("bad escape", s);
    const char letter = s[1];
    s += 2;
    switch (letter) {
      case '"': out.push_back('"'); return true;
      case '/': out.push_back('/'); return true;
      case '\\': out.push_back('\\'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("bad escape", s);
    }
    if (end_ - s < 4) return fail("bad unicode escape", s);
    int u = hex4(s);
    if (u < 0) return fail("bad unicode escape", s);
    s += 4;
    if (u >= 0xD800 && u <= 0xDFFF) {
      // A high surrogate pairs only with a low one escaped right after it.
      if (u <= 0xDBFF && end_ - s >= 6 && s[0] == '\\' && s[1] == 'u') {
        const int lo = hex4(s + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          s += 6;
          appendUTF8(out, 0x10000 + ((std::uint32_t(u) - 0xD800) << 10) + (std::uint32_t(lo) - 0xDC00));
          return true;
        }
      }
      lone = true;
      u = 0xFFFD;
    }
    appendUTF8(out, std::uint32_t(u));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  fault fault_;
  // Elements and members of the containers being read; each container moves its
  // own into one exactly sized vector when it closes.
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

base::Result<Value> ParseStrictJSON(std::string_view input) {
  if (!validUTF8(input)) {
    return base::Fail(base::Error(std::make_shared<Error>(std::string(kMalformedJSON), "invalid UTF-8")));
  }
  return parser<true>(input).run();
}

base::Result<Value> ParseJSON(std::string_view input) { return parser<false>(input).run(); }

}  // namespace fernlight::contract
