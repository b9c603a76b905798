// Structured logging: one text record per event, in the key=value form of Go's
// log/slog text handler, so log files read the same whatever wrote them:
//   time=2024-05-01T12:00:00.000+02:00 level=INFO msg="Fernlight starting" version=0.2.0
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (and "INFO+2" and such for levels between).
std::string LevelName(Level level);

// One key=value pair of a record. It may refer to the texts it was made from,
// so build attributes in the logging call itself, like a std::string_view.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  // Without this a string literal would pick the bool overload.
  Attr(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view key, I value) : key_(key) {
    if constexpr (std::is_signed_v<I>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }
  // Written in Go's form: 1.5s, 250ms.
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> value)
      : key_(key), value_(std::chrono::duration_cast<Duration>(value)) {}
  // Written as the error's text.
  Attr(std::string_view key, const Error& value) : key_(key), value_(value) {}

  std::string_view Key() const { return key_; }
  // The value as it appears after "key=", quoted when needed.
  std::string ValueText() const;

 private:
  std::string_view key_;
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, Duration, Error> value_;
};

// Where whole records go, one Write per record. Implementations are thread-safe.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Error Write(std::string_view record) = 0;
};

// An open log file. Writes after Close fail and are dropped by the logger.
class LogFile : public LogWriter {
 public:
  // Safe to call more than once and concurrently with Write.
  virtual Error Close() = 0;
};

// Opens path (UTF-8) write-only for appending, creating it when missing with
// rights for the current user only (mode 0600 on POSIX; on Windows a protected
// DACL that allows only the user of the process token); an existing file is
// given the same rights. A link (on Windows any reparse point), what is not a
// file, and a file that belongs to another user are refused, never followed
// or changed. The program turns logging off when this fails.
Result<std::shared_ptr<LogFile>> OpenLogFile(std::string_view path);

// Keeps records in memory; for tests of code that logs.
class MemoryLogWriter final : public LogWriter {
 public:
  Error Write(std::string_view record) override;
  // Every record so far, each with its line end.
  std::vector<std::string> Records() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

struct LogOptions {
  Level min = Level::Info;       // records below this level are dropped unformatted
  std::shared_ptr<Clock> clock;  // the record times; the real clock when empty
};

// A cheap handle to a shared record writer; copy it freely. The default Logger
// discards everything. Thread-safe: records from any thread are formatted
// without a lock and handed to the writer whole. Write failures are ignored,
// since a failing log must not change what the program does.
class Logger {
 public:
  Logger() = default;
  static Logger Text(std::shared_ptr<LogWriter> out, LogOptions options = {});

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  struct sink;
  std::shared_ptr<sink> sink_;
};

// Whether a log value or key is written in quotes (Go %q): when it is empty or
// holds a space, '=', '"', a control, invalid UTF-8 or a non-printable or space
// character.
bool NeedsLogQuoting(std::string_view s);

}  // namespace fernlight::base
