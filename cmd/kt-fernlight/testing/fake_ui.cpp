#include "cmd/kt-fernlight/testing/fake_ui.h"

namespace fernlight::app::testing {

void journal::add(std::string entry) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<std::string> journal::all() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> journal::with(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

bool journal::waitFor(std::string_view prefix, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& e : entries_) {
      if (e.starts_with(prefix)) ++seen;
    }
    return seen >= n;
  });
}

long journal::find(std::string_view prefix, std::size_t from) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = from; i < entries_.size(); ++i) {
    if (entries_[i].starts_with(prefix)) return static_cast<long>(i);
  }
  return -1;
}

std::optional<std::string> scriptedUI::AskCode(const base::Context& ctx, std::string_view note) {
  j_.add("ui.AskCode: " + std::string(note));
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    if (!codes.empty()) {
      answer = std::move(codes.front());
      codes.pop_front();
    }
  }
  if (ctx.Err()) return std::nullopt;
  return answer;
}

bool scriptedUI::AskConsent(const base::Context& ctx, std::string_view technician, bool recorded,
                            const brand::ProviderContext& provider) {
  j_.add("ui.AskConsent: " + std::string(technician) + (recorded ? " (recorded)" : "") + " for " +
         provider.DisplayName());
  if (!consent) {
    ctx.Done().Wait();
    j_.add("ui.AskConsent closed");
    return false;
  }
  return consent(ctx);
}

void scriptedUI::Finish(std::string_view text) { j_.add("ui.Finish: " + std::string(text)); }
void scriptedUI::Message(std::string_view text) { j_.add("ui.Message: " + std::string(text)); }
void scriptedUI::Reconnecting(bool on) { j_.add(on ? "ui.Reconnecting: on" : "ui.Reconnecting: off"); }
void scriptedUI::Status(std::string_view text) { j_.add("ui.Status: " + std::string(text)); }

base::Error scriptedUI::ShowConnected(const ConnectedInfo& info, const Actions& actions) {
  {
    std::lock_guard lock(mu_);
    actions_ = actions;
    info_ = info;
  }
  // Written once the actions are there, so a test that saw it can press.
  j_.add("ui.ShowConnected: " + info.Technician + (info.Elevated ? " elevated" : "") +
         (info.AllowInstall ? " install" : "") + (info.Chat ? " chat" : "") + (info.Recorded ? " recorded" : ""));
  if (connectedErr) return connectedErr;
  if (onConnected) onConnected(actions);
  return {};
}

Actions scriptedUI::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

ConnectedInfo scriptedUI::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

}  // namespace fernlight::app::testing
