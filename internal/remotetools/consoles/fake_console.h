// A console for tests: the test writes the shell's output and ends it, and
// sees what the session typed, resized and closed; and a launcher of such
// consoles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/remotetools/consoles/console.h"

namespace fernlight::remotetools {

class FakeConsole final : public Console {
 public:
  // Shell output for Read.
  void Output(std::string_view bytes);
  // The shell ends once its output is read: with this exit code, or with
  // none when the code cannot be read.
  void End(std::optional<std::uint32_t> exitCode);
  // Fails every Write from now on.
  void FailWrites(base::Error err);

  std::string Input() const;
  std::vector<std::pair<int, int>> Sizes() const;
  int Closes() const;
  // Output bytes not yet read.
  std::size_t Unread() const;
  // Blocks until Input holds text (true) or 30 s of real time have passed.
  bool WaitForInput(std::string_view text);

  // Close ends the shell with exit code 1, as ending its job does.
  base::Error Close() override;
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Error Resize(int cols, int rows) override;
  base::Result<std::uint32_t> Wait() override;
  base::Result<std::size_t> Write(std::string_view bytes) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::optional<std::uint32_t> code_;
  base::Error writeErr_;
  std::string in_;
  std::vector<std::pair<int, int>> sizes_;
  int closes_ = 0;
};

class FakeConsoles final : public ConsoleLauncher {
 public:
  // Makes the consoles StartConsole returns; without it StartConsole fails as
  // on a host without consoles.
  std::function<base::Result<std::unique_ptr<Console>>(std::string_view shell, int cols, int rows)> OnStartConsole;

  base::Result<std::unique_ptr<Console>> StartConsole(std::string_view shell, int cols, int rows) override;
};

}  // namespace fernlight::remotetools
