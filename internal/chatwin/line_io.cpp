#include "internal/chatwin/line_io.h"

#include <algorithm>
#include <cstring>

namespace fernlight::chatwin {

LineReader::LineReader(ByteSource& in, std::size_t initial, std::size_t limit) : in_(in), limit_(limit) {
  buf_.resize(std::max<std::size_t>(1, std::min(initial, limit)));
}

base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    const char* from = buf_.data() + start_ + scanned_;
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_ - scanned_));
    if (lf != nullptr) {
      std::size_t n = std::size_t(lf - (buf_.data() + start_));
      std::string line(buf_.data() + start_, n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ += n + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string>();
      std::string line(buf_.data() + start_, end_ - start_);
      start_ = end_ = scanned_ = 0;
      return line;
    }
    // A line that fills the whole limit without its end is too long.
    if (end_ - start_ >= limit_) return base::Fail(ErrLineTooLong);
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        buf_.resize(std::min(limit_, buf_.size() * 2));
      }
    }
    auto n = in_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return base::Fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace fernlight::chatwin
