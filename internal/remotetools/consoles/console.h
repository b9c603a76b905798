// Interactive shells of the remote tools: the console a host starts, the
// local line editor of plain-pipe consoles, and the UTF-8 helpers of the
// output pump. The Windows consoles are in console_windows.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

// One running shell. Thread-safe: the output pump reads while requests write,
// resize and close.
class Console {
 public:
  virtual ~Console() = default;
  // Ends the shell and its process tree; safe to call more than once. An
  // error says what may still run, but the output ends all the same.
  virtual base::Error Close() = 0;
  // Blocks until output is available and returns at least one byte; an error
  // (the end of the output included) means no more output.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual base::Error Resize(int cols, int rows) = 0;
  // Blocks until the shell has ended; its exit code, or why it is unknown.
  virtual base::Result<std::uint32_t> Wait() = 0;
  // Input typed by the technician; the count of bytes taken.
  virtual base::Result<std::size_t> Write(std::string_view bytes) = 0;
};

// What starts the consoles of a host.
class ConsoleLauncher {
 public:
  virtual ~ConsoleLauncher() = default;
  // A hidden shell ("cmd" or "powershell") on a console of cols x rows; the
  // default fails with ErrUnsupported.
  virtual base::Result<std::unique_ptr<Console>> StartConsole(std::string_view shell, int cols, int rows);
};

// The shells a console may run on Windows, in order.
std::span<const std::string_view> platformShells();
// The members of a console request beyond those every request has (the
// area's check); nothing for the requests of other areas.
base::Error checkConsoleRequest(const Request& r);

// The Windows consoles (console_windows.cpp).
std::shared_ptr<ConsoleLauncher> NewWindowsConsoles();

// What Read returns once a console's output has ended.
extern const base::Error ErrConsoleEnded;

// The echo and line assembly of a console without a pseudo console: the
// shell gets whole lines, the technician sees what they type. Thread-safe.
class lineEditor {
 public:
  struct fed {
    std::string echo;                // to show in the output, in order
    std::vector<std::string> lines;  // completed lines, each ending in CR LF
  };
  fed feed(std::string_view bytes);

 private:
  std::mutex mu_;
  std::u32string line_;
  int esc_ = 0;  // 0 normal, 2 right after ESC, 1 inside a sequence
};

// Splits an incomplete UTF-8 character (1 to 3 bytes of a valid beginning)
// off the end: head and tail; the tail is empty in every other case.
std::pair<std::string_view, std::string_view> completeUTF8(std::string_view bytes);

// The bytes as valid UTF-8, each run of invalid bytes one U+FFFD.
std::string validUTF8(std::string_view bytes);

}  // namespace fernlight::remotetools
