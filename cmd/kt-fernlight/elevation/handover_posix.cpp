// The file operations of the handover on POSIX systems, so that their rules are
// tested natively: O_EXCL creation with mode 0600, reading with O_NOFOLLOW.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "cmd/kt-fernlight/elevation/handover.h"

namespace fernlight::app {
namespace {

base::Error errnoError(std::string_view op, std::string_view path, int err) {
  return base::NewError(std::string(op) + " " + std::string(path) + ": " + std::generic_category().message(err));
}

class posixRandom final : public RandomSource {
 public:
  base::Error Fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const ssize_t n = ::getrandom(out.data(), out.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("getrandom", "", errno);
      }
      out = out.subspan(std::size_t(n));
    }
    return {};
  }
};

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { Close(); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int Close() {
    if (fd_ < 0) return 0;
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

RandomSource& systemRandom() {
  static posixRandom random;
  return random;
}

base::Result<std::string> tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir && *dir ? dir : "/tmp";
  if (!folder.ends_with('/')) folder += '/';
  return folder;
}

base::Error createNewFile(const std::string& path, std::string_view bytes) {
  if (path.find('\0') != std::string::npos) return base::NewError("create " + path + ": invalid file name");
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return base::Wrap("create " + path, errFileExists);
    return errnoError("create", path, errno);
  }
  fdCloser file(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      file.Close();
      ::unlink(path.c_str());
      return errnoError("write", path, err);
    }
    bytes.remove_prefix(std::size_t(n));
  }
  if (file.Close() != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return errnoError("close", path, err);
  }
  return {};
}

base::Result<std::string> readOnceAndDelete(const std::string& path, std::size_t limit) {
  if (path.find('\0') != std::string::npos) return base::Fail(base::NewError("open " + path + ": invalid file name"));
  int fd;
  do {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the start-up.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A symbolic link is refused and removed; the file it points to is left alone.
    if (err == ELOOP) ::unlink(path.c_str());
    return base::Fail(errnoError("open", path, err));
  }
  fdCloser file(fd);
  std::string out;
  base::Error readErr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    readErr = errnoError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    readErr = base::NewError("open " + path + ": not a plain file");
  } else {
    out.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(fd, out.data() + got, limit - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        readErr = errnoError("read", path, errno);
        break;
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
  }
  file.Close();
  ::unlink(path.c_str());
  if (readErr) return base::Fail(readErr);
  return out;
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path, errno);
  return {};
}

}  // namespace fernlight::app
