#include "internal/remotetools/consoles/fake_console.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace fernlight::remotetools {

void FakeConsole::Output(std::string_view bytes) {
  std::lock_guard lock(mu_);
  out_.append(bytes);
  cv_.notify_all();
}

void FakeConsole::End(std::optional<std::uint32_t> exitCode) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  code_ = exitCode;
  cv_.notify_all();
}

void FakeConsole::FailWrites(base::Error err) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

std::string FakeConsole::Input() const {
  std::lock_guard lock(mu_);
  return in_;
}

std::vector<std::pair<int, int>> FakeConsole::Sizes() const {
  std::lock_guard lock(mu_);
  return sizes_;
}

int FakeConsole::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

std::size_t FakeConsole::Unread() const {
  std::lock_guard lock(mu_);
  return out_.size();
}

bool FakeConsole::WaitForInput(std::string_view text) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return in_.find(text) != std::string::npos; });
}

base::Error FakeConsole::Close() {
  {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  End(1);
  return {};
}

base::Result<std::size_t> FakeConsole::Read(char* buf, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !out_.empty() || ended_; });
  if (out_.empty()) return base::Fail(ErrConsoleEnded);
  const std::size_t take = std::min(n, out_.size());
  std::memcpy(buf, out_.data(), take);
  out_.erase(0, take);
  return take;
}

base::Error FakeConsole::Resize(int cols, int rows) {
  std::lock_guard lock(mu_);
  sizes_.emplace_back(cols, rows);
  return {};
}

base::Result<std::uint32_t> FakeConsole::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
  if (!code_) return base::Fail(base::NewError("the exit code could not be read"));
  return *code_;
}

base::Result<std::size_t> FakeConsole::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (writeErr_) return base::Fail(writeErr_);
  in_.append(bytes);
  cv_.notify_all();
  return bytes.size();
}

base::Result<std::unique_ptr<Console>> FakeConsoles::StartConsole(std::string_view shell, int cols, int rows) {
  if (OnStartConsole) return OnStartConsole(shell, cols, rows);
  return ConsoleLauncher::StartConsole(shell, cols, rows);
}

}  // namespace fernlight::remotetools
