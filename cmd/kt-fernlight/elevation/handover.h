// The handover file: the session passed to the administrator copy as a JSON file in
// the temporary folder, written for this user only and read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::app {

// The session handed to the administrator copy, stored as a JSON file.
struct handover {
  std::string SessionID;
  std::string GatewayURL;  // required when read
  std::string Token;       // required when read
  std::string Server;      // when not empty it replaces -server in the copy
  std::string Technician;
  std::string ScriptURL;  // left out of the file when empty

  friend bool operator==(const handover&, const handover&) = default;
};

// The most of a handover file that is read.
inline constexpr std::size_t maxHandoverBytes = 16384;

// The file's JSON object, members in their fixed order.
std::string handoverJSON(const handover& h);
// Decodes a handover leniently and checks that it is complete.
base::Result<handover> decodeHandover(std::string_view bytes);

// Unpredictable bytes for file names. The system's source is systemRandom().
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual base::Error Fill(std::span<std::uint8_t> out) = 0;
};
RandomSource& systemRandom();

// prefix, a random decimal number and suffix: "kvt-handover-" 1234 ".json".
base::Result<std::string> randomFileName(std::string_view prefix, std::string_view suffix, RandomSource& random);

// Writes bytes into a new file named prefix*suffix in folder (which ends with its
// separator), readable by this user only. An existing file is never opened: a
// name that is taken is given up for a fresh one, a few times. Returns the path.
base::Result<std::string> writeNewFile(std::string_view folder, std::string_view prefix, std::string_view suffix,
                                       std::string_view bytes, RandomSource& random);

// writeHandover in the given folder with the given random source.
base::Result<std::string> writeHandoverIn(std::string_view folder, const handover& h, RandomSource& random);
// Writes the handover to a new "kvt-handover-*.json" in the temporary folder; the path.
base::Result<std::string> writeHandover(const handover& h);
// Reads the handover file once and deletes it, whatever it held.
base::Result<handover> readHandover(const std::string& path);

// --- Platform file operations (handover_windows.cpp, handover_posix.cpp) -----

// Given by createNewFile when the name is taken.
extern const base::Error errFileExists;
// The person's temporary folder, ending with its separator.
base::Result<std::string> tempFolder();
// Creates path, which must not exist, for this user only, and writes bytes into it.
// A failure after creation deletes the file again.
base::Error createNewFile(const std::string& path, std::string_view bytes);
// Opens path without following a link, reads at most limit bytes, and deletes it
// (a link itself, never its target) whether or not the reading worked. A link or
// anything but a plain file is refused. When the open fails the file is left alone.
base::Result<std::string> readOnceAndDelete(const std::string& path, std::size_t limit);
// Deletes path; a missing file is no error.
base::Error removeFile(const std::string& path);

}  // namespace fernlight::app
