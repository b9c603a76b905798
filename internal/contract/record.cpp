#include "internal/contract/record.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace fernlight::contract {

Fields& Fields::add(std::string name, target kind, void* out, std::shared_ptr<const Fields> nested) {
  fields_.push_back(field{std::move(name), kind, out, std::move(nested)});
  return *this;
}

Fields& Fields::Text(std::string name, std::string* out) { return add(std::move(name), target::text, out); }
Fields& Fields::Bool(std::string name, bool* out) { return add(std::move(name), target::boolean, out); }
Fields& Fields::Int(std::string name, std::int64_t* out) { return add(std::move(name), target::integer, out); }
Fields& Fields::Uint(std::string name, std::uint64_t* out) {
  return add(std::move(name), target::unsignedInteger, out);
}
Fields& Fields::OptionalText(std::string name, std::optional<std::string>* out) {
  return add(std::move(name), target::optText, out);
}
Fields& Fields::OptionalBool(std::string name, std::optional<bool>* out) {
  return add(std::move(name), target::optBool, out);
}
Fields& Fields::Raw(std::string name, std::string* out) { return add(std::move(name), target::raw, out); }
Fields& Fields::Any(std::string name, Value* out) { return add(std::move(name), target::any, out); }
Fields& Fields::Object(std::string name, Fields nested) {
  return add(std::move(name), target::object, nullptr, std::make_shared<const Fields>(std::move(nested)));
}
Fields& Fields::Array(std::string name, std::vector<Value>* out) { return add(std::move(name), target::array, out); }

std::string Describe(const Value& v) {
  switch (v.Kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.Bool() ? "true" : "false";
    case Kind::Number: return "the number " + v.Text();
    case Kind::String: return "text";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

base::Error WrongType(std::string_view path, std::string_view want, const Value& got) {
  return base::NewError(fmt::format("field {}: want {}, got {}", base::Quote(path), want, Describe(got)));
}

class binder {
 public:
  explicit binder(std::string_view input) : input_(input) {}

  base::Result<void> bind(const Value& object, const Fields& fields, const std::string& path) {
    if (object.IsNull()) return {};
    if (!object.IsObject()) {
      return base::Fail(base::NewError(
          path.empty() ? "record: want an object, got " + Describe(object)
                       : fmt::format("field {}: want an object, got {}", base::Quote(path), Describe(object))));
    }
    for (const Member& m : object.Members()) {
      const Fields::field* f = match(fields, m.key);
      if (!f) continue;
      if (auto r = store(*f, m.value, path.empty() ? f->name : path + "." + f->name); !r) return r;
    }
    return {};
  }

 private:
  static const Fields::field* match(const Fields& fields, std::string_view key) {
    for (const auto& f : fields.fields_) {
      if (f.name == key) return &f;
    }
    for (const auto& f : fields.fields_) {
      if (base::EqualFold(f.name, key)) return &f;
    }
    return nullptr;
  }

  static base::Result<void> wrongType(const std::string& path, const char* want, const Value& got) {
    return base::Fail(WrongType(path, want, got));
  }

  base::Result<void> store(const Fields::field& f, const Value& v, const std::string& path) {
    using target = Fields::target;
    const bool null = v.IsNull();
    switch (f.kind) {
      case target::text: {
        auto* out = static_cast<std::string*>(f.out);
        if (null) {
          out->clear();
        } else if (v.IsString()) {
          *out = v.Text();
        } else {
          return wrongType(path, "text", v);
        }
        return {};
      }
      case target::optText: {
        auto* out = static_cast<std::optional<std::string>*>(f.out);
        if (null) {
          out->reset();
        } else if (v.IsString()) {
          *out = v.Text();
        } else {
          return wrongType(path, "text", v);
        }
        return {};
      }
      case target::boolean: {
        auto* out = static_cast<bool*>(f.out);
        if (null) {
          *out = false;
        } else if (v.IsBool()) {
          *out = v.Bool();
        } else {
          return wrongType(path, "true or false", v);
        }
        return {};
      }
      case target::optBool: {
        auto* out = static_cast<std::optional<bool>*>(f.out);
        if (null) {
          out->reset();
        } else if (v.IsBool()) {
          *out = v.Bool();
        } else {
          return wrongType(path, "true or false", v);
        }
        return {};
      }
      case target::integer: {
        auto* out = static_cast<std::int64_t*>(f.out);
        if (null) {
          *out = 0;
          return {};
        }
        if (!v.IsNumber()) return wrongType(path, "a whole number", v);
        const auto n = IntegerOf<std::int64_t>(v);
        if (!n) {
          return base::Fail(base::NewError(
              fmt::format("field {}: the number {} is not a signed 64-bit integer", base::Quote(path), v.Text())));
        }
        *out = *n;
        return {};
      }
      case target::unsignedInteger: {
        auto* out = static_cast<std::uint64_t*>(f.out);
        if (null) {
          *out = 0;
          return {};
        }
        if (!v.IsNumber()) return wrongType(path, "a whole number", v);
        const auto n = IntegerOf<std::uint64_t>(v);  // "-1" too is refused
        if (!n) {
          return base::Fail(base::NewError(
              fmt::format("field {}: the number {} is not an unsigned 64-bit integer", base::Quote(path), v.Text())));
        }
        *out = *n;
        return {};
      }
      case target::raw: {
        auto* out = static_cast<std::string*>(f.out);
        if (null) {
          out->clear();
        } else if (std::string_view raw = v.Raw(input_); v.RawEnd() > v.RawBegin() && !raw.empty()) {
          out->assign(raw);
        } else {
          *out = Write(v);  // a value built in code has no bytes of its own
        }
        return {};
      }
      case target::any: *static_cast<Value*>(f.out) = v; return {};
      case target::object: return bind(v, *f.nested, path);
      case target::array: {
        auto* out = static_cast<std::vector<Value>*>(f.out);
        if (null) {
          out->clear();
        } else if (v.IsArray()) {
          *out = v.Elements();
        } else {
          return wrongType(path, "an array", v);
        }
        return {};
      }
    }
    return {};
  }

  std::string_view input_;
};

base::Result<void> ReadRecord(std::string_view text, const Fields& fields) {
  auto v = ParseJSON(text);
  if (!v) return base::Fail(v.error());
  return binder(text).bind(*v, fields, "");
}

base::Result<void> ReadRecord(const Value& object, std::string_view input, const Fields& fields) {
  return binder(input).bind(object, fields, "");
}

}  // namespace fernlight::contract
