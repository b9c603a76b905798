#include "cmd/kt-fernlight/chat/chat.h"

#include <charconv>
#include <chrono>

#include "internal/base/text.h"

namespace fernlight::app {

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<base::SysTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return base::SysTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + frac - offset;
}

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
    if (!opened) {
      if (err) *err = opened.error();
      return nullptr;
    }
    std::shared_ptr<Window> w = *opened;
    bool lateClose = false;
    {
      std::lock_guard lock(mu);
      if (closed) {
        lateClose = true;
      } else {
        win = w;
      }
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
      std::lock_guard lock(mu);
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
  w->Add(Line{std::move(name), m.Text, false, false, parseRFC3339(m.At)});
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
