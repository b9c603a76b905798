#include "cmd/kt-fernlight/chat/chat.h"

#include <chrono>
#include <condition_variable>

#include "internal/base/text.h"

namespace fernlight::app {

recentIDs::recentIDs(std::size_t capacity) : capacity_(capacity) {
  ring_.reserve(capacity);
  set_.reserve(capacity);
}

bool recentIDs::insert(std::int64_t id) {
  if (set_.contains(id)) return false;
  if (capacity_ == 0) return true;
  if (ring_.size() < capacity_) {
    ring_.push_back(id);
  } else {
    set_.erase(ring_[next_]);
    ring_[next_] = id;
    next_ = (next_ + 1) % capacity_;
  }
  set_.insert(id);
  return true;
}

struct programChat::state {
  explicit state(Settings settings) : s(std::move(settings)) {
    if (!s.open) s.on = false;
    if (!s.clock) s.clock = base::RealClock();
  }

  // The open window, opening it on first use; null when the chat is off or
  // closed, or the window cannot be opened (err then says why).
  std::shared_ptr<Window> window(const std::shared_ptr<state>& self, base::Error* err) {
    {
      std::lock_guard lock(mu);
      if (!s.on || closed) return nullptr;
      if (win) return win;
    }
    std::lock_guard opening(openMu);
    {
      std::lock_guard lock(mu);
      if (closed) return nullptr;
      if (win) return win;
      inOpening = true;
    }
    Options o;
    const std::string& company = s.provider.DisplayName();
    // The name comes from the gateway and is shown: cleaned like an author's, so that
    // it cannot blank the intro (a NUL) or forge a line of the person's in it.
    const std::string name = chatwin::cleanName(s.technician);
    o.Title = "Chat with " + name + ", " + (company.empty() ? std::string("IT support") : company);
    o.Intro = "Type a message to " + name + " here.";
    o.Technician = s.technician;
    o.Recording = s.recorded;
    o.Provider = s.provider;
    std::weak_ptr<state> weak = self;
    o.OnSend = [weak](std::string_view text) {
      if (auto st = weak.lock()) st->personLine(text);
      return true;
    };
    o.OnTyping = [weak](bool on) {
      if (auto st = weak.lock()) st->personTyping(on);
    };
    auto opened = s.open(std::move(o));
    std::shared_ptr<Window> w = opened ? *opened : nullptr;
    bool lateClose = false;
    {
      std::lock_guard lock(mu);
      inOpening = false;
      if (w && closed) {
        lateClose = true;
      } else {
        win = w;
      }
    }
    isOpen.notify_all();
    if (!opened) {
      if (err) *err = opened.error();
      return nullptr;
    }
    if (lateClose) {
      w->Close();
      return nullptr;
    }
    return w;
  }

  void personLine(std::string_view text) {
    // Sent first; while the link is down the sender drops it but the line still shows.
    if (s.sender) s.sender(text);
    std::shared_ptr<Window> w;
    {
      // A surface can send before its opening has handed the window over; the
      // person's line would then be sent but missing from their own conversation.
      std::unique_lock lock(mu);
      isOpen.wait(lock, [&] { return !inOpening || closed; });
      w = win;
    }
    if (w) w->Add(Line{"You", std::string(text), true, false, s.clock->Now().utc});
  }

  void personTyping(bool on) {
    std::function<void(bool)> hook;
    {
      std::lock_guard lock(mu);
      hook = hookFn;
    }
    if (hook) hook(on);
  }

  Settings s;  // not changed after construction
  std::mutex mu;
  std::mutex openMu;  // one opening at a time, never under mu
  std::shared_ptr<Window> win;
  bool inOpening = false;          // under mu: a window is being opened
  std::condition_variable isOpen;  // inOpening ended
  recentIDs seen{kSeenIDs};
  bool closed = false;
  std::function<void(bool)> hookFn;
};

programChat::programChat(Settings s) : st_(std::make_shared<state>(std::move(s))) {}

programChat::~programChat() { close(); }

bool programChat::message(const serverMsg& m) {
  if (!st_->s.on || m.ChatID <= 0) return false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return false;
    if (st_->seen.contains(m.ChatID)) return true;
  }
  base::Error err;
  auto w = st_->window(st_, &err);
  if (!w) {
    if (err) st_->s.log.Warn("the chat window cannot be shown", {{"error", err}});
    return false;
  }
  {
    std::lock_guard lock(st_->mu);
    if (!st_->seen.insert(m.ChatID)) return true;
  }
  std::string name(base::TrimSpace(m.Name));
  if (name.empty()) name = st_->s.technician;
  w->Add(Line{std::move(name), m.Text, false, false, base::ParseRFC3339(m.At)});
  return true;
}

void programChat::show() {
  base::Error err;
  auto w = st_->window(st_, &err);
  if (w) {
    w->Show();
  } else if (err) {
    st_->s.log.Warn("the chat window cannot be shown", {{"error", err}});
  }
}

void programChat::close() {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    w = std::move(st_->win);
    st_->win.reset();
    st_->hookFn = nullptr;
  }
  st_->isOpen.notify_all();
  if (w) w->Close();
}

void programChat::typing(std::string_view, bool on) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(st_->mu);
    w = st_->win;
  }
  if (w) w->Typing(on);
}

std::size_t programChat::seenCount() const {
  std::lock_guard lock(st_->mu);
  return st_->seen.size();
}

void programChat::setPersonTyping(std::function<void(bool)> hook) {
  std::lock_guard lock(st_->mu);
  st_->hookFn = std::move(hook);
}

}  // namespace fernlight::app
