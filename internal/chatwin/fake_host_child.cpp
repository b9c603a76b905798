#include "internal/chatwin/fake_host_child.h"

#include <cstring>

namespace fernlight::chatwin {

base::Result<std::size_t> fakePipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return read_ < all_.size() || closed_; });
  const std::size_t n = std::min(buf.size(), all_.size() - read_);
  std::memcpy(buf.data(), all_.data() + read_, n);
  read_ += n;
  changed_.notify_all();  // room for a waiting writer
  return n;
}

base::Error fakePipe::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  auto room = [&] {
    const std::size_t unread = all_.size() - read_;
    return closed_ || !capacity_ || unread == 0 || unread + bytes.size() <= *capacity_;
  };
  if (!room()) {
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, room);
    --waiting_;
  }
  if (closed_) return base::NewError("write on a closed pipe");
  all_.append(bytes);
  changed_.notify_all();
  return {};
}

void fakePipe::setCapacity(std::size_t bytes) {
  std::lock_guard lock(mu_);
  capacity_ = bytes;
  changed_.notify_all();
}

int fakePipe::waitingWriters() {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t fakePipe::unread() {
  std::lock_guard lock(mu_);
  return all_.size() - read_;
}

std::string fakePipe::drain() {
  std::lock_guard lock(mu_);
  std::string out = all_.substr(read_);
  read_ = all_.size();
  changed_.notify_all();
  return out;
}

void fakePipe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::vector<std::string> fakePipe::lines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t lf; (lf = all_.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.push_back(all_.substr(start, lf - start));
  }
  return out;
}

bool fakePipe::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool fakePipe::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    // What ready() looks at may change elsewhere too: look again now and then.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      return ready();
    }
  }
}

fakeHostChild::~fakeHostChild() {
  std::lock_guard lock(s_->mu);
  s_->released = true;
}

void fakeHostChild::kill() {
  {
    std::lock_guard lock(s_->mu);
    s_->killed = true;
  }
  s_->exit();
}

void fakeHostChild::wait() {
  s_->out->waitUntil([this] { return s_->out->closed(); }, std::chrono::hours(1));
}

void fakeHostChild::allowForeground() {
  std::lock_guard lock(s_->mu);
  ++s_->foreground;
}

childLauncher fakeLauncher::launcher() {
  return [this](const std::vector<std::string>& host) -> base::Result<std::unique_ptr<hostChild>> {
    started.push_back(host);
    if (fail) return base::Fail(base::NewError("cannot start"));
    auto s = std::make_shared<fakeChildState>();
    children.push_back(s);
    return std::unique_ptr<hostChild>(std::make_unique<fakeHostChild>(s));
  };
}

}  // namespace fernlight::chatwin
