// The chat data folder off Windows, for the native tests of the rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cmd/kt-fernlight/chat/chat_data.h"

namespace fernlight::app {

std::string chatTempFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : p.string();
}

std::string chatDataDir() {
  return (std::filesystem::path(chatTempFolder()) / (std::string(kChatDataPrefix) + std::to_string(::getpid())))
      .string();
}

base::Error removeTree(const std::string& dir) {
  // remove_all removes a symbolic link itself and never descends through one.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::NewError("remove " + dir + ": " + ec.message());
  return {};
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

base::Error makeChatDataDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0) return base::NewError("remove " + dir + ": " + std::strerror(errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::NewError("make " + dir + ": " + std::strerror(errno));
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      return base::NewError("make " + dir + ": not a folder of this user");
    if (::chmod(dir.c_str(), 0700) != 0) return base::NewError("make " + dir + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace fernlight::app
