// Command-line flags with the rules people know from Go programs: "-name value",
// "-name=value", one or two dashes, switches that take no following argument,
// and parsing that stops at the first argument that is not a flag.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::base {

// Returned by Parse for -h, -help or --help when no such flag is defined. The
// usage listing has then been written; the caller exits as for any other error.
inline const Error ErrHelp = NewError("flag: help requested");

// A named set of flags. Not thread-safe: define, parse and read on one thread
// (start-up does all of this before any other thread exists).
class FlagSet {
 public:
  // Messages and the usage listing go to out, which must outlive the set.
  explicit FlagSet(std::string name, std::ostream& out);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag. The returned pointer stays valid as long as the set
  // and holds the default until Parse sets it. Defining a name twice is a
  // programming error and throws std::logic_error.
  const std::string* Text(std::string name, std::string def, std::string usage);
  // Defines a switch: "-name" alone sets it, "-name=false" clears it.
  const bool* Switch(std::string name, bool def, std::string usage);

  // Parses args (without the program path). On error the message (if any) and
  // the usage listing have been written to the output; flags set before the
  // bad one keep their values.
  Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag appeared on the command line (with any value).
  bool Given(std::string_view name) const;
  // Writes "Usage of <name>:" and the listing of every flag, sorted by name.
  void PrintUsage() const;

 private:
  struct flag {
    bool isSwitch = false;
    std::string usage;
    std::string defText;  // the default as written in the listing
    std::string text;
    bool on = false;
    bool given = false;
  };

  flag& define(std::string name, std::string usage);
  Error fail(std::string message);
  // Parses one flag at args[i]; advances i. Sets done when flags end there.
  Error parseOne(std::span<const std::string> args, size_t& i, bool& done);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, std::unique_ptr<flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Go's boolean words: 1 t T TRUE true True and 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace fernlight::base
