#include "internal/base/flags.h"

#include <stdexcept>

#include "internal/base/text.h"

namespace fernlight::base {

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NewError("parse error"));
}

FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

FlagSet::flag& FlagSet::define(std::string name, std::string usage) {
  if (flags_.contains(name)) throw std::logic_error(name_ + " flag redefined: " + name);
  auto f = std::make_unique<flag>();
  f->usage = std::move(usage);
  return *flags_.emplace(std::move(name), std::move(f)).first->second;
}

const std::string* FlagSet::Text(std::string name, std::string def, std::string usage) {
  flag& f = define(std::move(name), std::move(usage));
  f.defText = def;
  f.text = std::move(def);
  return &f.text;
}

const bool* FlagSet::Switch(std::string name, bool def, std::string usage) {
  flag& f = define(std::move(name), std::move(usage));
  f.isSwitch = true;
  f.on = def;
  f.defText = def ? "true" : "false";
  return &f.on;
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

void FlagSet::PrintUsage() const {
  std::string b = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f->isSwitch) line += " string";
    // A one-letter switch keeps its usage on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (f->isSwitch) {
      if (f->defText == "true") line += " (default true)";
    } else if (!f->defText.empty()) {
      line += " (default " + Quote(f->defText) + ")";
    }
    b += line;
    b += '\n';
  }
  *out_ << b;
  out_->flush();
}

Error FlagSet::fail(std::string message) {
  *out_ << message << '\n';
  PrintUsage();
  return NewError(std::move(message));
}

Error FlagSet::parseOne(std::span<const std::string> args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  ++i;

  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  flag& f = *it->second;
  if (f.isSwitch) {
    if (hasValue) {
      Result<bool> v = ParseBool(value);
      if (!v) {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " + v.error().Text());
      }
      f.on = *v;
    } else {
      f.on = true;
    }
  } else {
    if (!hasValue && i < args.size()) {
      value = args[i++];  // the next argument, even when it starts with a dash
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    f.text = std::string(value);
  }
  f.given = true;
  return {};
}

Error FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (Error err = parseOne(args, i, done)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace fernlight::base
