// The value model: construction, copying and comparison.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

#include "internal/contract/json.h"
#include "internal/contract/number.h"

namespace fernlight::contract {

namespace {

const std::string kEmptyText;
const std::vector<Value> kNoElements;
const std::vector<Member> kNoMembers;

}  // namespace

std::string Value::integerText(std::int64_t n, bool isUnsigned) {
  char buf[24];
  auto r = isUnsigned ? std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(n))
                      : std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

Value::Value(double d) {
  if (!std::isfinite(d)) return;  // stays null
  kind_ = Kind::Number;
  new (&text_) std::string();
  AppendDouble(text_, d);
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
    case Kind::Number: text_.~basic_string(); break;
    case Kind::Array: elements_.~vector(); break;
    case Kind::Object: members_.~vector(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::copyFrom(const Value& o) {
  switch (o.kind_) {
    case Kind::String:
    case Kind::Number: new (&text_) std::string(o.text_); break;
    case Kind::Array: new (&elements_) std::vector<Value>(o.elements_); break;
    case Kind::Object: new (&members_) std::vector<Member>(o.members_); break;
    default: break;
  }
  kind_ = o.kind_;
  bool_ = o.bool_;
  begin_ = o.begin_;
  end_ = o.end_;
}

void Value::moveFrom(Value& o) noexcept {
  switch (o.kind_) {
    case Kind::String:
    case Kind::Number: new (&text_) std::string(std::move(o.text_)); break;
    case Kind::Array: new (&elements_) std::vector<Value>(std::move(o.elements_)); break;
    case Kind::Object: new (&members_) std::vector<Member>(std::move(o.members_)); break;
    default: break;
  }
  kind_ = o.kind_;
  bool_ = o.bool_;
  begin_ = o.begin_;
  end_ = o.end_;
}

Value::Value(const Value& other) { copyFrom(other); }
Value::Value(Value&& other) noexcept { moveFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // other may live inside this value
    destroy();
    moveFrom(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value tmp(std::move(other));  // other may live inside this value
    destroy();
    moveFrom(tmp);
  }
  return *this;
}

Value::~Value() { destroy(); }

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Array(std::initializer_list<Value> elements) { return Array(std::vector<Value>(elements)); }

Value Value::Array(std::vector<Value> elements) {
  Value v;
  new (&v.elements_) std::vector<Value>(std::move(elements));
  v.kind_ = Kind::Array;
  return v;
}

Value Value::Object(std::initializer_list<Member> members) { return Object(std::vector<Member>(members)); }

Value Value::Object(std::vector<Member> members) {
  Value v;
  new (&v.members_) std::vector<Member>(std::move(members));
  v.kind_ = Kind::Object;
  return v;
}

base::Result<Value> Value::NumberText(std::string_view text) {
  if (text.empty() || MatchNumber(text.data(), text.data() + text.size()) != text.data() + text.size()) {
    return base::Fail(base::NewError("not a JSON number: " + std::string(text)));
  }
  Value v{std::string(text)};
  v.kind_ = Kind::Number;
  return v;
}

const std::string& Value::Text() const { return (kind_ == Kind::String || kind_ == Kind::Number) ? text_ : kEmptyText; }

const std::vector<Value>& Value::Elements() const { return kind_ == Kind::Array ? elements_ : kNoElements; }

const std::vector<Member>& Value::Members() const { return kind_ == Kind::Object ? members_ : kNoMembers; }

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::Append(Value element) {
  if (kind_ != Kind::Array) *this = Array();
  elements_.push_back(std::move(element));
  return *this;
}

Value& Value::Add(std::string key, Value value) {
  if (kind_ != Kind::Object) *this = Object();
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string_view Value::Raw(std::string_view input) const {
  if (begin_ > end_ || end_ > input.size()) return {};
  return input.substr(begin_, end_ - begin_);
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.bool_ == b.bool_;
    case Kind::String:
    case Kind::Number: return a.text_ == b.text_;
    case Kind::Array: return a.elements_ == b.elements_;
    case Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

bool scriptSecretEnvPattern::Match(std::string_view name) const {
  constexpr std::string_view prefix = "VOR_SECRET_";
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.empty() || rest.size() > 52) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace fernlight::contract
