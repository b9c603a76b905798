#include "cmd/kt-fernlight/testing/fake_surface.h"

namespace fernlight::app {

FakeSurface::FakeSurface() : thread_([this] { loop(); }) {}

FakeSurface::~FakeSurface() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FakeSurface::loop() {
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    // Once the UI thread has ended, queued work never runs.
    if (!done_.IsSet()) f();
  }
}

void FakeSurface::Do(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(action));
  }
  cv_.notify_all();
}

void FakeSurface::Step(const Screen& s) {
  {
    std::lock_guard lock(mu_);
    screens.push_back(s);
  }
  note.clear();
  cv_.notify_all();
}

bool FakeSurface::Confirm(std::string_view text, std::string_view caption) {
  confirms.push_back(std::string(caption) + "|" + std::string(text));
  return confirmAnswer;
}

void FakeSurface::Destroy() {
  ++destroys;
  if (destroyEnds) done_.Set();
}

base::Error FakeSurface::ShowBar(notice::Spec content) {
  if (barError) return barError;
  if (bar) CloseBar();
  barsShown.push_back(content);
  bar = std::move(content);
  return {};
}

void FakeSurface::CloseBar() {
  ++barCloses;
  bar.reset();
}

void FakeSurface::Sync(const std::function<void()>& f) {
  auto l = std::make_shared<base::Latch>();
  if (done_.IsSet()) {
    if (f) f();
    return;
  }
  Do([f, l] {
    if (f) f();
    l->Set();
  });
  base::Select({base::LatchCase(*l), base::LatchCase(done_)});
}

bool FakeSurface::Press(std::string_view label) {
  bool found = false;
  Sync([&] {
    if (screens.empty()) return;
    for (const ScreenButton& b : screens.back().buttons) {
      if (b.label == label) {
        found = true;
        if (b.act) b.act();
        return;
      }
    }
  });
  return found;
}

void FakeSurface::CloseBox() {
  Sync([&] {
    if (!screens.empty() && screens.back().closeAct) screens.back().closeAct();
  });
}

void FakeSurface::WaitScreens(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return screens.size() >= n; });
}

}  // namespace fernlight::app
