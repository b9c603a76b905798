// An in-memory pipe and a chat host child made of two of them, for tests of both
// ends of the host line protocol without a process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/chatwin/line_io.h"
#include "internal/chatwin/web_surface.h"

namespace fernlight::chatwin {

// Reads block until bytes come or the writer closes; thread-safe. Writes go in
// at once, unless a capacity was set.
class fakePipe final : public ByteSource, public ByteSink {
 public:
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Error Write(std::string_view bytes) override;
  void Close() override;

  // From now on a write waits, like one into a pipe whose reader is slow, while
  // bytes are unread and its own would make more than capacity unread; then it
  // goes in whole (0: each write waits until the pipe has been read empty). A
  // closed pipe fails the waiting write.
  void setCapacity(std::size_t bytes);
  // Writes waiting for room now.
  int waitingWriters();
  // Bytes written and not yet read.
  std::size_t unread();
  // Takes every unread byte, without waiting.
  std::string drain();

  // Everything written so far, split at line feeds (a last piece without one
  // left out).
  std::vector<std::string> lines();
  bool closed();
  // Waits (up to the limit, real time: a safety net, not a timing) until ready()
  // says yes, looking after every change to the pipe and every few milliseconds.
  bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string all_;       // every byte written
  std::size_t read_ = 0;  // bytes of all_ handed to readers
  bool closed_ = false;
  std::optional<std::size_t> capacity_;
  int waiting_ = 0;
};

// What the test sees of a child it let the web surface start.
struct fakeChildState {
  std::shared_ptr<fakePipe> in = std::make_shared<fakePipe>();   // the parent writes, the test reads
  std::shared_ptr<fakePipe> out = std::make_shared<fakePipe>();  // the test writes, the parent reads
  std::mutex mu;
  bool killed = false;
  int foreground = 0;
  bool released = false;  // the surface let go of the child: its reader is done

  // A line of the child's.
  void say(std::string_view line) {
    base::Ignore(out->Write(std::string(line) + "\n"), "the pipe refuses only after exit(), and no test speaks then");
  }
  // The child ends: its output closes, and so does its end of its input.
  void exit() {
    out->Close();
    in->Close();
  }
  bool wasKilled() {
    std::lock_guard lock(mu);
    return killed;
  }
  bool wasReleased() {
    std::lock_guard lock(mu);
    return released;
  }
};

class fakeHostChild final : public hostChild {
 public:
  explicit fakeHostChild(std::shared_ptr<fakeChildState> s) : s_(std::move(s)) {}
  ~fakeHostChild() override;
  ByteSink& input() override { return *s_->in; }
  ByteSource& output() override { return *s_->out; }
  void kill() override;
  void wait() override;
  void allowForeground() override;

 private:
  std::shared_ptr<fakeChildState> s_;
};

// A launcher that records each command line and starts a fake child whose state
// goes to children; with fail set it starts nothing.
struct fakeLauncher {
  std::vector<std::vector<std::string>> started;
  std::vector<std::shared_ptr<fakeChildState>> children;
  bool fail = false;
  childLauncher launcher();
};

}  // namespace fernlight::chatwin
