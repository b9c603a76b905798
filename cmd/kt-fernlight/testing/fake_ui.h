// Test helpers for the session driver: a journal of what the collaborators saw,
// and a scripted UI that answers the driver as a test says and writes every call
// into the journal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/session/ui.h"

namespace fernlight::app::testing {

// Entries in the order they happened, from any thread.
class journal {
 public:
  void add(std::string entry);
  std::vector<std::string> all() const;
  // Entries that start with prefix.
  std::vector<std::string> with(std::string_view prefix) const;
  std::size_t count(std::string_view prefix) const { return with(prefix).size(); }
  // Waits until n entries start with prefix; false after the real-time safety
  // limit (a broken test, not a race).
  bool waitFor(std::string_view prefix, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The position of the first entry at or after from that starts with prefix, or -1.
  long find(std::string_view prefix, std::size_t from = 0) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Writes "ui.<Operation>: <argument>" for every call.
class scriptedUI final : public UI {
 public:
  explicit scriptedUI(journal& j) : j_(j) {}

  // AskCode answers, in order; once they run out the window counts as closed.
  std::deque<std::optional<std::string>> codes;
  // The consent answer; empty: waits until the question is closed, then false.
  std::function<bool(const base::Context&)> consent = [](const base::Context&) { return true; };
  // The error ShowConnected gives, and what runs once it has the actions.
  base::Error connectedErr;
  std::function<void(const Actions&)> onConnected;

  std::optional<std::string> AskCode(const base::Context& ctx, std::string_view note) override;
  bool AskConsent(const base::Context& ctx, std::string_view technician, bool recorded,
                  const brand::ProviderContext& provider) override;
  void Finish(std::string_view text) override;
  void Message(std::string_view text) override;
  void Reconnecting(bool on) override;
  base::Error ShowConnected(const ConnectedInfo& info, const Actions& actions) override;
  void Status(std::string_view text) override;

  // The actions ShowConnected was given (empty functions before).
  Actions actions() const;
  ConnectedInfo info() const;

 private:
  journal& j_;
  mutable std::mutex mu_;
  Actions actions_;
  ConnectedInfo info_;
};

}  // namespace fernlight::app::testing
