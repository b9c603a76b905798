#include "cmd/kt-fernlight/startup/interrupt_windows.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace fernlight::app {
namespace {

struct interruptListeners {
  std::mutex mu;
  std::vector<std::pair<const consoleInterrupt*, base::CancelFunc>> list;
};

interruptListeners& listeners() {
  static interruptListeners* l = new interruptListeners;  // used by the system's thread until exit
  return *l;
}

}  // namespace

BOOL WINAPI consoleInterruptHandler(DWORD event) noexcept {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(listeners().mu);
    for (const auto& [owner, cancel] : listeners().list) cancels.push_back(cancel);
  }
  if (cancels.empty()) return FALSE;  // the system's default: end the process
  for (const auto& cancel : cancels) cancel();
  return TRUE;
}

consoleInterrupt::consoleInterrupt(const base::Context& parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  std::lock_guard lock(listeners().mu);
  if (listeners().list.empty()) SetConsoleCtrlHandler(consoleInterruptHandler, TRUE);
  listeners().list.emplace_back(this, cancel_);
  listening_ = true;
}

consoleInterrupt::~consoleInterrupt() { Stop(); }

void consoleInterrupt::Stop() {
  std::lock_guard lock(listeners().mu);
  if (!listening_) return;
  listening_ = false;
  auto& list = listeners().list;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& p) { return p.first == this; }), list.end());
  if (list.empty()) SetConsoleCtrlHandler(consoleInterruptHandler, FALSE);
}

}  // namespace fernlight::app
