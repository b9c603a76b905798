#include "internal/remotetools/session.h"

#include <charconv>
#include <exception>

#include "internal/base/text.h"
#include "internal/contract/record.h"
#include "internal/remotetools/errors.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInternal =
    "Something went wrong on the device while doing this. The session is still open.";
constexpr std::string_view kBusy =
    "The computer is still working on earlier requests. Wait for their answers, then try again.";

// A member of a request read leniently: the key in any letter case, 0 or empty
// when absent, of another type, or when the text is no JSON.
contract::Value lenientMember(std::string_view bytes, std::string_view key) {
  auto tree = contract::ParseJSON(bytes);
  if (!tree || !tree->IsObject()) return {};
  contract::Value found;
  for (const auto& m : tree->Members()) {
    if (m.key == key || base::EqualFold(m.key, key)) found = m.value;
  }
  return found;
}

std::int64_t lenientID(std::string_view bytes) {
  const contract::Value v = lenientMember(bytes, "id");
  std::int64_t id = 0;
  if (!v.IsNumber()) return 0;
  const std::string& s = v.Text();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return ec == std::errc() && end == s.data() + s.size() ? id : 0;
}

}  // namespace

contract::Value OkReply(std::int64_t id, contract::Value data) {
  return contract::Value::Object({{"type", "result"}, {"id", id}, {"ok", true}, {"data", std::move(data)}});
}

contract::Value FailReply(std::int64_t id, std::string_view code, std::string_view message) {
  if (id < 1) return contract::Value::Object({{"type", "refused"}, {"code", code}, {"message", message}});
  if (message.size() > kMaxMessageBytes) message = message.substr(0, kMaxMessageBytes);
  return contract::Value::Object({{"type", "result"}, {"id", id}, {"ok", false}, {"code", code}, {"message", message}});
}

std::size_t Host::chunkBytes() const { return ChunkBytes >= 1 && ChunkBytes <= 65536 ? ChunkBytes : 65536; }
std::size_t Host::maxBody() const { return MaxBody >= 1 && MaxBody <= 196607 ? MaxBody : 196608; }

std::unique_ptr<Session> Host::NewSession(Emit emit) const { return std::make_unique<Session>(*this, std::move(emit)); }

Session::Session(Host host, Emit emit)
    : host_(std::move(host)), emit_(std::move(emit)), clock_(host_.Clock ? host_.Clock : base::RealClock()) {
  for (auto& w : workers_)
    w = base::Thread(
        "remote tools worker", [this] { worker(); }, host_.Log);
}

Session::~Session() {
  closeConsoles();
  joinPumps();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& w : workers_) w.Join();
  for (auto& [id, t] : transfers_) drop(*t);
}

void Session::send(const contract::Value& v, std::uint64_t ticket) {
  if (!emit_) return;
  if (base::Error err = emit_(v, ticket)) host_.Log.Debug("remote tools event not delivered", {{"error", err}});
}

void Session::guarded(std::string_view bytes, std::uint64_t ticket, const std::function<void()>& op) {
  std::string what;
  try {
    op();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown exception";
  }
  const std::int64_t id = lenientID(bytes);
  const contract::Value opValue = lenientMember(bytes, "op");
  host_.Log.Error("remote tools request failed inside the executor",
                  {{"op", opValue.IsString() ? opValue.Text() : std::string()},
                   {"panic", what},
                   {"stack", "not recorded: the failure was an exception"}});
  send(FailReply(id, "internal_error", kInternal), ticket);
}

void Session::Handle(std::string_view bytes, bool admin, std::uint64_t ticket) {
  guarded(bytes, ticket, [&] {
    auto r = Parse(bytes);
    if (!r) {
      const std::int64_t id = lenientID(bytes);
      send(FailReply(id, "invalid_request", stripBadRequest(r.error().Text())), ticket);
      return;
    }
    if (reply out = handleFast(*r, ticket); out) {
      if (!out->IsNull()) send(*out, ticket);
      return;
    }
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && queue_.size() < kMaxWaiting) {
        queue_.push_back(job{std::move(*r), std::string(bytes), admin, ticket});
        queued = true;
      }
    }
    if (queued) {
      cv_.notify_one();
    } else {
      send(FailReply(r->ID, "busy", kBusy), ticket);
    }
  });
}

void Session::worker() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    job j = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    guarded(j.bytes, j.ticket, [&] {
      if (reply out = handleSlow(j.req, j.admin); out && !out->IsNull()) send(*out, j.ticket);
    });
    lock.lock();
    --running_;
    if (idleLocked() && closeWait_) {
      std::lock_guard waitLock(closeWait_->mu);
      closeWait_->idle = true;
      closeWait_->cv.notify_all();
    }
  }
}

// nullopt: not a fast operation. A null value: done, nothing to answer.
Session::reply Session::handleFast(const Request& r, std::uint64_t ticket) {
  const std::string_view op = r.Op;
  const auto step = [&](reply (Session::*f)(const Request&)) -> reply {
    std::lock_guard step(stepMu_);
    return (this->*f)(r);
  };
  if (op == "upload_open") return step(&Session::uploadOpen);
  if (op == "upload_chunk") return step(&Session::uploadChunk);
  if (op == "upload_finish") return step(&Session::uploadFinish);
  if (op == "download_open") return step(&Session::downloadOpen);
  if (op == "download_chunk") return step(&Session::downloadChunk);
  if (op == "download_close" || op == "upload_abort") {
    std::lock_guard step(stepMu_);
    dropTransfer(r.TransferID);
    return contract::Value();
  }
  if (op == "console_open") return consoleOpen(r, ticket);
  if (op.starts_with("console_")) return consoleOp(r);
  if (op == "reg_search_cancel") {
    cancelSearch(r.SearchID);
    return contract::Value();
  }
  return std::nullopt;
}

Session::reply Session::handleSlow(const Request& r, bool admin) {
  const std::string_view op = r.Op;
  if (op == "drives") return drives(r);
  if (op == "list_dir") return listDir(r);
  if (op == "mkdir") return mkdir(r);
  if (op == "delete") return remove(r);
  if (op == "rename") return rename(r);
  if (op == "processes") return processes(r);
  if (op == "kill") return kill(r);
  if (op == "services") return services(r);
  if (op == "service_control") return serviceControl(r);
  if (op == "service_start_type") return serviceStartType(r);
  if (op == "events") return events(r, admin);  // the only operation that reads admin
  if (op.starts_with("reg_")) return handleRegistry(r);
  return FailReply(r.ID, codeOf(ErrUnsupported), ErrUnsupported.Text());
}

void Session::Close() {
  std::map<std::int64_t, std::shared_ptr<transfer>> old;
  std::vector<base::CancelFunc> searches;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    old.swap(transfers_);
    for (const auto& [token, e] : searches_) searches.push_back(e.cancel);
  }
  // A search would otherwise run on to its own 120 s limit, past the wait
  // below and into the session's end, for results nobody is left to read;
  // cancelled, it ends at its next key.
  for (const auto& cancel : searches) cancel();
  closeConsoles();
  {
    // A step that is running finishes with its transfer first.
    std::lock_guard step(stepMu_);
    for (auto& [id, t] : old) drop(*t);
  }
  // The timer may still be firing after Close returned, so what it touches is
  // shared, never the session itself.
  auto wait = std::make_shared<closeWait>();
  {
    std::lock_guard lock(mu_);
    if (idleLocked()) return;
    closeWait_ = wait;
  }
  const base::TimerID timer = clock_->Schedule(10s, [wait] {
    std::lock_guard lock(wait->mu);
    wait->timedOut = true;
    wait->cv.notify_all();
  });
  bool late = false;
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->idle || wait->timedOut; });
    late = !wait->idle;
  }
  clock_->Cancel(timer);
  {
    std::lock_guard lock(mu_);
    closeWait_.reset();
  }
  if (late) host_.Log.Warn("remote tools work still running when the session closed");
}

}  // namespace fernlight::remotetools
