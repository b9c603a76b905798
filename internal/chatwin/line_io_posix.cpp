#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/chatwin/line_io.h"

namespace fernlight::chatwin {

namespace {

class fdSource final : public ByteSource {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return base::Fail(base::NewError(std::string("read: ") + std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

class fdSink final : public ByteSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  base::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (fd_ < 0) return base::NewError("write: closed");
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::NewError(std::string("write: ") + std::strerror(errno));
      bytes.remove_prefix(std::size_t(n));
    }
    return {};
  }
  void Close() override { fd_ = -1; }  // the process's own stream stays open

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteSource> StandardInput() { return std::make_unique<fdSource>(0); }
std::unique_ptr<ByteSink> StandardOutput() { return std::make_unique<fdSink>(1); }

}  // namespace fernlight::chatwin
