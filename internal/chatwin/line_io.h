// Byte streams between the program and its chat host child, and the line
// reader of the host line protocol: one JSON object per line, ended by a line
// feed, each line read whole up to a limit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::chatwin {

// The reading end of a pipe. Read blocks until some bytes came, and gives 0 at
// the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// The writing end of a pipe. Close ends the stream for the reader; writes after
// it fail. Both may be called from any thread, but not at once.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Error Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

// A line over the reader's limit, its end included.
inline const base::Error ErrLineTooLong = base::NewError("line too long");

// The parent reads lines of at most 64 KiB, the child of at most 8 MiB, the
// line end included.
inline constexpr std::size_t kParentLineLimit = 65536;
inline constexpr std::size_t kParentLineBuffer = 4096;
inline constexpr std::size_t kChildLineLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kChildLineBuffer = 64 * 1024;

// Splits a byte stream into lines. A carriage return right before the line feed
// is dropped; a last line without a line feed still counts. The buffer starts at
// initial bytes and grows up to limit.
class LineReader {
 public:
  LineReader(ByteSource& in, std::size_t initial, std::size_t limit);

  // The next line without its end; none at the end of the stream. After an
  // error (ErrLineTooLong or the source's) the reader is done.
  base::Result<std::optional<std::string>> Next();

 private:
  ByteSource& in_;
  std::size_t limit_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
};

// The standard streams of this process, and pipe ends by their system handle.
std::unique_ptr<ByteSource> StandardInput();
std::unique_ptr<ByteSink> StandardOutput();

}  // namespace fernlight::chatwin
