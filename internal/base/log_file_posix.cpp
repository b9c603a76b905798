#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <system_error>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace fernlight::base {
namespace {

Error errnoError(std::string_view op, std::string_view path, int err) {
  return NewError(std::string(op) + " " + std::string(path) + ": " + std::generic_category().message(err));
}

class posixLogFile final : public LogFile {
 public:
  posixLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~posixLogFile() override { Ignore(Close(), "nobody is left to tell"); }

  Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return NewError("write " + path_ + ": file already closed");
    while (!record.empty()) {
      const ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", path_, errno);
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errnoError("close", path_, errno);
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::shared_ptr<LogFile>> OpenLogFile(std::string_view path) {
  const std::string p(path);
  if (p.find('\0') != std::string::npos) return Fail(NewError("open " + Quote(p) + ": invalid argument"));
  // A link is not followed: what it points to may be anybody's file. Nor does
  // the open wait for a reader of a pipe, which is refused below.
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(errnoError("open", p, errno));
  auto file = std::make_shared<posixLogFile>(fd, p);
  // Checked on what was opened, so that nothing can be swapped in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errnoError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NewError("open " + p + ": not a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(NewError("open " + p + ": the file belongs to another user"));
  // An existing file gets the rights of a new one.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return Fail(errnoError("chmod", p, errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(errnoError("fcntl", p, errno));
  return file;
}

}  // namespace fernlight::base
