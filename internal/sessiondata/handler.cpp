#include "internal/sessiondata/handler.h"

#include <algorithm>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::sessiondata {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKinds[] = {"clip_put", "clip_get", "file", "typing", "chat_watch"};

std::vector<std::string_view> fieldsOf(std::string_view kind) {
  if (kind == "clip_put") return {"t", "id", "part", "parts", "data"};
  if (kind == "clip_get") return {"t", "id"};
  if (kind == "file") return {"t", "admin", "req"};
  if (kind == "typing") return {"t", "on"};
  if (kind == "chat_watch") return {"t"};
  return {};
}

constexpr std::string_view kDefaultNoUser = "Nobody is signed in to this computer's desktop, so this is not available.";
constexpr std::size_t kMaxWatchers = 16;

bool isTechnician(std::string_view from) { return from.starts_with("operator:"); }

// An integer member: plain decimal digits, no fraction or exponent, within int64.
bool readInt(const contract::Value& v, std::int64_t& out) {
  if (v.IsNull()) return true;
  const auto n = contract::IntegerOf<std::int64_t>(v);
  if (n) out = *n;
  return n.has_value();
}

std::string quoted(std::string_view s) {
  std::string out;
  contract::AppendQuoted(out, s, false);
  return out;
}

}  // namespace

std::int64_t Modes::maxFile() const {
  constexpr std::int64_t k4GiB = std::int64_t(1) << 32;
  return MaxFileBytes >= 1 && MaxFileBytes < k4GiB ? MaxFileBytes : k4GiB;
}

base::Result<message> parse(std::string_view raw) {
  if (raw.size() > kMaxMessage) return base::Fail(base::NewError("the message is too large"));
  auto tree = contract::ParseStrictJSON(raw);
  if (!tree) return base::Fail(base::NewError("the message is not JSON"));
  auto m = parse(raw, *tree);
  if (m) m->ReqTree = nullptr;
  return m;
}

base::Result<message> parse(std::string_view raw, const contract::Value& tree) {
  if (raw.size() > kMaxMessage) return base::Fail(base::NewError("the message is too large"));
  if (!tree.IsObject()) return base::Fail(base::NewError("the message is not JSON"));
  message m;
  const auto wrongType = [] { return base::Fail(base::NewError("the message has a field of the wrong type")); };
  for (const auto& [key, v] : tree.Members()) {
    if (key == "t" || key == "data") {
      if (v.IsNull()) continue;
      if (!v.IsString()) return wrongType();
      (key == "t" ? m.T : m.Data) = v.Text();
    } else if (key == "id" || key == "part" || key == "parts") {
      if (!readInt(v, key == "id" ? m.ID : key == "part" ? m.Part : m.Parts)) return wrongType();
    } else if (key == "admin") {
      if (!v.IsNull() && !v.IsBool()) return wrongType();
      m.Admin = v.Bool();
    } else if (key == "on") {
      if (v.IsNull()) continue;
      if (!v.IsBool()) return wrongType();
      m.On = v.Bool();
    } else if (key == "req") {
      m.Req = v.Raw(raw);
      m.ReqTree = &v;
    }
  }
  const auto fields = fieldsOf(m.T);
  if (fields.empty()) return base::Fail(base::NewError("unknown message " + quoted(m.T)));
  for (const auto& member : tree.Members()) {
    if (std::find(fields.begin(), fields.end(), member.key) == fields.end()) {
      return base::Fail(base::NewError(member.key + " is not expected in " + m.T));
    }
  }
  return m;
}

std::shared_ptr<Handler> Handler::New(Config cfg) {
  if (cfg.NoUserReason.empty()) cfg.NoUserReason = std::string(kDefaultNoUser);
  if (!cfg.Clock) cfg.Clock = base::RealClock();
  return std::make_shared<Handler>(std::move(cfg));
}

Handler::Handler(Config cfg) : cfg_(std::move(cfg)) {}

bool Handler::Handle(std::string_view from, std::string_view raw) {
  auto tree = contract::ParseStrictJSON(raw);
  if (!tree || !tree->IsObject()) return false;
  const contract::Value* t = tree->Find("t");
  if (!t || !t->IsString()) return false;
  const std::string& kind = t->Text();
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return false;

  if (kind == "typing" || kind == "chat_watch") {
    typingRelay(from, raw);
    return true;
  }
  auto m = parse(raw, *tree);
  if (!m) {
    refuse(from, kind, 0, false, "invalid_request", m.error().Text());
    return true;
  }
  if (auto [code, reason] = check(from, *m); !code.empty()) {
    if (m->T == "file") {
      if (!refuseFile(from, *m, code, reason)) refuse(from, "file", 0, m->Admin, code, reason);
    } else {
      refuse(from, m->T, m->ID, false, code, reason);
    }
    return true;
  }
  if (m->T == "file") {
    file(from, raw, *m);
    return true;
  }
  if (cfg_.Clipboard) {
    if (m->T == "clip_put") {
      clipPutPiece(from, *m);
    } else {
      clipGet(from, *m);
    }
  } else if (cfg_.Forward) {
    forward(from, raw, *m);
  } else {
    refuse(from, m->T, m->ID, false, "unavailable",
           "This computer does not share its clipboard in this release: only Windows computers and Macs do.");
  }
  return true;
}

std::pair<std::string_view, std::string_view> Handler::check(std::string_view from, const message& m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {"ended", "The session has ended."};
  }
  if (!isTechnician(from)) return {"not_allowed", "The AI never uses the clipboard or moves files."};
  if (m.T == "file") {
    if (!cfg_.Modes.Files) return {"files_off", "File transfer is not allowed in this session."};
    if (m.Admin && !cfg_.Modes.FilesAdmin) {
      return {"admin_off", "This session does not allow files in admin locations."};
    }
  } else {
    if (!cfg_.Modes.Clipboard) return {"clipboard_off", "The clipboard is switched off for this customer."};
    if (cfg_.Secure && cfg_.Secure()) {
      return {"secure_desktop",
              "The clipboard is not used while the lock screen, the sign in screen or a Windows permission prompt is "
              "showing."};
    }
  }
  if (!cfg_.Allows || cfg_.Allows(from)) {
    return {"no_control", "Take control first: only the technician in control can use the clipboard or move files."};
  }
  return {};
}

void Handler::refuse(std::string_view to, std::string_view kind, std::int64_t id, bool admin, std::string_view code,
                     std::string_view reason) {
  contract::Writer w;
  if (kind == "file") {
    w.BeginObject().Key("t").String("file_result").Key("admin").Bool(admin).Key("body").BeginObject();
    w.Key("type").String("refused").Key("code").String(code).Key("message").String(reason).EndObject().EndObject();
  } else {
    w.BeginObject().Key("t").String("clip_refused").Key("id").Int(id).Key("code").String(code);
    w.Key("reason").String(reason).EndObject();
  }
  send(to, w.Take());
}

std::optional<std::int64_t> Handler::fileRequestID(const message& m) {
  std::optional<contract::Value> own;
  const contract::Value* req = m.ReqTree;
  if (!req) {
    auto read = contract::ParseStrictJSON(m.Req);
    if (!read) return std::nullopt;
    req = &own.emplace(std::move(*read));
  }
  if (!req->IsObject()) return std::nullopt;
  std::int64_t id = 0;
  const contract::Value* v = req->Find("id");
  if (!v || !readInt(*v, id) || id < 1) return std::nullopt;
  return id;
}

bool Handler::refuseFile(std::string_view to, const message& m, std::string_view code, std::string_view reason) {
  const std::optional<std::int64_t> found = fileRequestID(m);
  if (!found) return false;
  const std::int64_t id = *found;
  contract::Writer w;
  w.BeginObject().Key("t").String("file_result").Key("admin").Bool(m.Admin).Key("body").BeginObject();
  w.Key("type").String("result").Key("id").Int(id).Key("ok").Bool(false).Key("code").String(code);
  w.Key("message").String(reason).EndObject().EndObject();
  send(to, w.Take());
  return true;
}

void Handler::send(std::string_view to, std::string text) {
  if (base::Error err = trySend(to, text)) cfg_.Log.Debug("text for a viewer not sent", {{"error", err}});
}

base::Error Handler::trySend(std::string_view to, std::string_view text) {
  if (!cfg_.Send) return {};
  return cfg_.Send(to, text);
}

void Handler::forward(std::string_view from, std::string_view raw, const message& m) {
  if (cfg_.Forward && cfg_.Forward(from, raw)) return;
  if (m.T == "file") {
    refuseFile(from, m, "no_user", cfg_.NoUserReason);
  } else {
    refuse(from, m.T, m.ID, false, "no_user", cfg_.NoUserReason);
  }
}

void Handler::report(const Activity& a) {
  if (cfg_.Report) cfg_.Report(a);
}

void Handler::clipPutPiece(std::string_view from, const message& m) {
  const auto no = [&](std::string_view code, std::string_view reason) {
    refuse(from, "clip_put", m.ID, false, code, reason);
  };
  if (m.ID < 1 || m.Parts < 1 || m.Parts > kMaxClipParts || m.Part < 0 || m.Part >= m.Parts) {
    return no("invalid_request", "The clipboard text arrived in pieces that do not fit together.");
  }
  auto piece = base::DecodeBase64(m.Data);
  if (!piece || piece->size() > kClipPiece) return no("invalid_request", "A piece of the clipboard text is not valid.");

  std::string text;
  bool last = false;
  {
    std::unique_lock lock(mu_);
    if (m.Part == 0) clipIn_.insert_or_assign(std::string(from), clipPut{m.ID, m.Parts, 0, {}});
    auto it = clipIn_.find(from);
    if (it == clipIn_.end() || it->second.id != m.ID || it->second.parts != m.Parts || it->second.got != m.Part) {
      if (it != clipIn_.end()) clipIn_.erase(it);
      lock.unlock();
      return no("invalid_request", "The clipboard text arrived out of order. Try again.");
    }
    clipPut& put = it->second;
    if (put.buf.size() + piece->size() > kMaxClipboard) {
      clipIn_.erase(it);
      lock.unlock();
      return no("too_large", "Clipboard text over 1 MB is not sent. Use the Files panel for something that big.");
    }
    put.buf += *piece;
    if (++put.got == put.parts) {
      text = std::move(put.buf);
      clipIn_.erase(it);
      last = true;
    }
  }
  if (!last) return;
  if (!base::ValidUTF8(text) || text.find('\0') != std::string::npos) {
    return no("invalid_request", "Only text can be pasted.");
  }
  if (base::Error err = cfg_.Clipboard->WriteText(text)) {
    cfg_.Log.Warn("clipboard could not be set", {{"error", err}});
    return no("clipboard_failed", "The clipboard on this computer could not be set: " + err.Text());
  }
  const auto bytes = static_cast<std::int64_t>(text.size());
  cfg_.Log.Info("clipboard set from the technician", {{"by", from}, {"bytes", bytes}});
  report(Activity{.Kind = "clipboard", .Direction = "to_device", .Bytes = bytes, .By = std::string(from)});
  contract::Writer w;
  w.BeginObject().Key("t").String("clip_ok").Key("id").Int(m.ID).Key("bytes").Int(bytes).EndObject();
  send(from, w.Take());
}

void Handler::clipGet(std::string_view from, const message& m) {
  const auto no = [&](std::string_view code, std::string_view reason) {
    refuse(from, "clip_get", m.ID, false, code, reason);
  };
  if (m.ID < 1) return no("invalid_request", "The request has no id.");
  auto text = cfg_.Clipboard->ReadText();
  if (!text) {
    cfg_.Log.Warn("clipboard could not be read", {{"error", text.error()}});
    return no("clipboard_failed", "The clipboard on this computer could not be read: " + text.error().Text());
  }
  if (text->size() > kMaxClipboard) {
    return no("too_large", "The text on this computer's clipboard is over 1 MB, so it was not sent.");
  }
  // No piece starts inside a character, so a piece may be shorter than the
  // limit and a text of three-byte characters near 1 MiB needs 33 of them.
  std::vector<std::string_view> pieces;
  const std::string_view all = *text;
  std::size_t at = 0;
  do {
    pieces.push_back(base::CutUTF8(all.substr(at), kClipPiece));
    at += pieces.back().size();
  } while (at < all.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    contract::Writer w;
    w.BeginObject().Key("t").String("clip_part").Key("id").Int(m.ID).Key("part").Uint(i);
    w.Key("parts").Uint(pieces.size()).Key("data").String(base::EncodeBase64(pieces[i])).EndObject();
    // The viewer never completes a text with a piece missing: it asks again.
    if (base::Error err = trySend(from, w.Take())) {
      cfg_.Log.Warn("clipboard not sent to the technician",
                    {{"by", from}, {"part", std::int64_t(i)}, {"parts", std::int64_t(pieces.size())}, {"error", err}});
      return;
    }
  }
  if (all.empty()) return;
  const auto bytes = static_cast<std::int64_t>(all.size());
  cfg_.Log.Info("clipboard sent to the technician", {{"by", from}, {"bytes", bytes}});
  report(Activity{.Kind = "clipboard", .Direction = "from_device", .Bytes = bytes, .By = std::string(from)});
}

void Handler::typingRelay(std::string_view from, std::string_view raw) {
  auto m = parse(raw);
  if (!m) return;
  if (m->T == "typing" && !m->On) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (!isTechnician(from) || !cfg_.Modes.Chat || (!cfg_.ShowTyping && !cfg_.Forward)) return;
  if (m->T == "chat_watch") {
    if (cfg_.ShowTyping) {
      watch(from);
    } else {
      cfg_.Forward(from, raw);
    }
    return;
  }
  if (!passTyping(from, *m->On)) return;
  if (cfg_.ShowTyping) {
    cfg_.ShowTyping(from, *m->On);
  } else {
    cfg_.Forward(from, raw);
  }
}

bool Handler::passTyping(std::string_view from, bool on) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const base::MonoTime now = cfg_.Clock->Monotonic();
  auto it = typing_.find(from);
  if (it == typing_.end()) it = typing_.emplace(std::string(from), techTyping{}).first;
  techTyping& st = it->second;
  if (on) {
    if (st.lastOn && now - *st.lastOn < 1s) return false;
    st = {true, now};
    return true;
  }
  if (!st.on) return false;
  st.on = false;
  return true;
}

void Handler::watch(std::string_view from) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::erase(watchers_, from);
  watchers_.emplace_back(from);
  if (watchers_.size() > kMaxWatchers) watchers_.erase(watchers_.begin(), watchers_.end() - kMaxWatchers);
}

void Handler::PersonTyping(bool on) {
  if (!cfg_.Modes.Chat) return;
  std::vector<std::string> to;
  {
    std::lock_guard lock(mu_);
    if (closed_ || watchers_.empty()) return;
    const base::MonoTime now = cfg_.Clock->Monotonic();
    if (on) {
      if (personOn_ && now - personAt_ < 2s) return;
      personOn_ = true;
      personAt_ = now;
    } else {
      if (!personOn_) return;
      personOn_ = false;
    }
    to = watchers_;
  }
  contract::Writer w;
  w.BeginObject().Key("t").String("typing").Key("from").String("user").Key("on").Bool(on).EndObject();
  const std::string text = w.Take();
  for (const auto& p : to) send(p, text);
}

std::string Handler::Caps() const {
  contract::Writer w;
  w.BeginObject().Key("t").String("data_caps").Key("v").Int(1).Key("typing").Bool(cfg_.Modes.Chat);
  w.Key("fileOps").BeginArray();
  if (cfg_.Modes.Files && !cfg_.Modes.NoFileChanges && !cfg_.Modes.NoUpload) w.String("rename").String("delete");
  w.EndArray().Key("maxFileBytes").Int(cfg_.Modes.Files ? cfg_.Modes.maxFile() : 0).EndObject();
  return w.Take();
}

void Handler::ViewerGone(std::string_view participant) {
  std::vector<std::shared_ptr<fileSession>> left;
  {
    std::lock_guard lock(mu_);
    if (auto it = clipIn_.find(participant); it != clipIn_.end()) clipIn_.erase(it);
    for (auto& [key, fs] : files_) {
      if (fs->by == participant) left.push_back(fs);
    }
  }
  // Its transfers wait a while for a resume after a reconnection; a file
  // session that holds none (or no more) goes, with its threads: a technician
  // who left leaves nothing behind.
  std::weak_ptr<Handler> weak = weak_from_this();
  std::vector<std::shared_ptr<fileSession>> empty;
  for (auto& fs : left) {
    std::weak_ptr<fileSession> weakFS = fs;
    const bool nothingHeld = fs->s->TechnicianGone([weak, weakFS] {
      auto self = weak.lock();
      auto gone = weakFS.lock();
      if (self && gone) self->forgetFiles({std::move(gone)});
    });
    if (nothingHeld) empty.push_back(fs);
  }
  left.clear();
  forgetFiles(std::move(empty));
}

void Handler::forgetFiles(std::vector<std::shared_ptr<fileSession>> sessions) {
  {
    std::lock_guard lock(mu_);
    for (const auto& fs : sessions) {
      const std::string key = fs->by + (fs->admin ? "|admin" : "|user");
      if (auto it = files_.find(key); it != files_.end() && it->second == fs) files_.erase(it);
    }
  }
  // Outside the lock: the last hold lets go of the session, which waits for
  // its idle workers (the emit callback takes the lock).
  sessions.clear();
}

std::size_t Handler::FileSessions() const {
  std::lock_guard lock(mu_);
  return files_.size() + closedFiles_.size();
}

std::size_t Handler::OpenTransfers() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, fs] : files_) n += fs->open.size();
  return n;
}

bool Handler::Uploading(std::string_view participant) const {
  std::lock_guard lock(mu_);
  return clipIn_.find(participant) != clipIn_.end();
}

void Handler::Close() {
  std::vector<std::shared_ptr<fileSession>> sessions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    clipIn_.clear();
    typing_.clear();
    watchers_.clear();
    personOn_ = false;
    for (auto& [key, fs] : files_) sessions.push_back(std::move(fs));
    files_.clear();
  }
  closeFiles(std::move(sessions));
}

}  // namespace fernlight::sessiondata
