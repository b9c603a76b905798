#include "internal/chatwin/chathost/fake_host_platform.h"

#include <algorithm>
#include <chrono>

namespace fernlight::chathost {

void fakePlatform::note(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

base::Result<std::string> fakePlatform::runtimeVersion() { return version; }

base::Error fakePlatform::create() {
  note("create");
  return createError;
}

base::Error fakePlatform::embed(const std::string& dataDir, std::function<void(std::string)> onMessage) {
  note("embed " + dataDir);
  page_ = std::move(onMessage);
  return embedError;
}

void fakePlatform::configure() { note("configure"); }

void fakePlatform::navigate(std::string_view text) {
  html = std::string(text);
  note("navigate");
}

void fakePlatform::loop() {
  std::unique_lock lock(mu_);
  while (!destroyed_) {
    changed_.wait(lock, [&] { return !queue_.empty(); });
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void fakePlatform::dispatch(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  changed_.notify_all();
}

void fakePlatform::setTitle(const std::string& title) { note("title " + title); }
void fakePlatform::runScript(const std::string& script) { note("script " + script); }
void fakePlatform::show() { note("show"); }
void fakePlatform::attention() { note("attention"); }

void fakePlatform::destroy() {
  note("destroy");
  std::lock_guard lock(mu_);
  destroyed_ = true;
}

void fakePlatform::post(std::string text) {
  dispatch([this, text = std::move(text)] { page_(text); });
}

std::vector<std::string> fakePlatform::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool fakePlatform::waitFor(const std::string& entry) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(calls_.begin(), calls_.end(), entry) != calls_.end(); });
}

}  // namespace fernlight::chathost
