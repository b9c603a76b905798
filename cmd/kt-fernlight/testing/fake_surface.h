// A window surface for tests of the screens: a thread of its own stands for the UI
// thread, and the test presses buttons by label.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cmd/kt-fernlight/main_window/main_window.h"

namespace fernlight::app {

class FakeSurface final : public uiSurface {
 public:
  FakeSurface();
  ~FakeSurface() override;

  void Do(std::function<void()> action) override;
  void Step(const Screen& s) override;
  void BringForward() override { ++forwards; }
  std::string EditText() override { return edit; }
  void SetNote(std::string_view text) override { note = std::string(text); }
  bool Confirm(std::string_view text, std::string_view caption) override;
  void Destroy() override;
  base::Error ShowBar(notice::Spec content) override;
  bool HasBar() override { return bar.has_value(); }
  void CloseBar() override;
  void SetBarMode(notice::Mode mode) override { barModes.push_back(mode); }
  void OpenBar() override { ++barOpens; }
  const base::Latch& Done() override { return done_; }
  void Quit() override { ++quits; }

  // Test side: runs f on the UI thread and waits for it.
  void Sync(const std::function<void()>& f = {});
  // Runs the action of the shown button with this label on the UI thread; false
  // when no such button is shown.
  bool Press(std::string_view label);
  // Runs the shown screen's close action.
  void CloseBox();
  // Waits until n screens were shown.
  void WaitScreens(std::size_t n);

  // UI-thread state; read it in Sync or after WaitScreens.
  std::vector<Screen> screens;
  std::string edit;
  std::string note;
  int forwards = 0;
  int quits = 0;
  int destroys = 0;
  bool destroyEnds = true;  // Destroy ends the UI thread
  bool confirmAnswer = false;
  std::vector<std::string> confirms;
  base::Error barError;  // ShowBar fails with it when set
  std::optional<notice::Spec> bar;
  std::vector<notice::Spec> barsShown;
  int barCloses = 0;
  std::vector<notice::Mode> barModes;
  int barOpens = 0;

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  base::Latch done_;
  std::thread thread_;
};

}  // namespace fernlight::app
