// One clipboard or file transfer as the session-data handler reports it; the
// session driver passes it on to the gateway.
#pragma once

#include <cstdint>
#include <string>

namespace fernlight::sessiondata {

struct Activity {
  std::string Kind;       // "clipboard", "file" or "file_change"
  std::string Direction;  // "to_device", "from_device" or "on_device"
  std::int64_t Bytes = 0;
  std::string Name;
  std::string By;  // the technician's participant id
  std::string Action;
  std::string NewName;
  bool Admin = false;
};

}  // namespace fernlight::sessiondata
