// The chat host's window and web view as a journal, with a UI thread's queue
// that loop runs until the window is destroyed; the test plays the page.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/chatwin/chathost/host.h"

namespace fernlight::chathost {

class fakePlatform final : public hostPlatform {
 public:
  base::Result<std::string> runtimeVersion() override;
  base::Error create() override;
  base::Error embed(const std::string& dataDir, std::function<void(std::string)> onMessage) override;
  void configure() override;
  void navigate(std::string_view html) override;
  void loop() override;
  void dispatch(std::function<void()> work) override;
  void setTitle(const std::string& title) override;
  void runScript(const std::string& script) override;
  void show() override;
  void attention() override;
  void destroy() override;

  // The page posts text (handed to the UI thread like a real message).
  void post(std::string text);
  // What happened so far: "create", "embed DIR", "configure", "navigate N bytes",
  // "title T", "script S", "show", "attention", "destroy".
  std::vector<std::string> calls();
  // Waits (real time, a safety net) until the journal holds entry.
  bool waitFor(const std::string& entry);

  // What the platform answers.
  base::Result<std::string> version = std::string("120.0.2210.91");
  base::Error createError, embedError;
  std::string html;  // the page navigated to

 private:
  void note(std::string call);

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> calls_;
  bool destroyed_ = false;
  std::function<void(std::string)> page_;
};

}  // namespace fernlight::chathost
