// The file panel's gate: what the customer allows, the requests it answers
// itself, and every remote-tools reply watched on its way back (the download
// size limit, the log lines and the activity reports).
//
// Locks: the handler's mu_ guards files_ and every file session's open table;
// a file session's pmu guards its pending table. They are never held together,
// nor while the remote-tools session, Send, Report or the logger is called.
#include <algorithm>

#include "internal/contract/record.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/files/rules.h"
#include "internal/sessiondata/handler.h"

namespace fernlight::sessiondata {
namespace {

using contract::Value;

constexpr std::string_view kFileOps[] = {"drives",         "list_dir",       "mkdir",       "download_open",
                                         "download_chunk", "download_close", "upload_open", "upload_chunk",
                                         "upload_finish",  "upload_abort",   "rename",      "delete"};
constexpr std::string_view kSessionOps[] = {"places", "upload_position", "download_resume"};
constexpr std::int64_t k4GiB = std::int64_t(1) << 32;
constexpr std::string_view kOver4GB = "Files over 4 GB cannot be moved in a screen session.";

template <class R>
bool contains(const R& range, std::string_view v) {
  return std::find(std::begin(range), std::end(range), v) != std::end(range);
}

// Members read by type; one of another type counts as absent.
std::int64_t intOf(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v ? contract::IntegerOf<std::int64_t>(*v).value_or(0) : 0;
}
std::string textOf(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? v->Text() : std::string();
}
bool boolOf(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsBool() && v->Bool();
}

std::string limitText(const Modes& modes) {
  return modes.MaxFileBytes >= 1 && modes.MaxFileBytes < k4GiB
             ? "This customer allows files of at most " + std::to_string(modes.maxFile()) + " bytes."
             : std::string(kOver4GB);
}

}  // namespace

Handler::~Handler() {
  // The sessions' workers may still be answering: letting go of a session
  // waits for its idle ones and hands one still in an operation (or this one,
  // inside its reply) to the reaper; its callback then finds the handler gone.
  std::vector<std::shared_ptr<fileSession>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, fs] : files_) sessions.push_back(std::move(fs));
    files_.clear();
    for (auto& fs : closedFiles_) sessions.push_back(std::move(fs));
    closedFiles_.clear();
  }
  sessions.clear();
}

void Handler::closeFiles(std::vector<std::shared_ptr<fileSession>> sessions) {
  // All within one wait, not one after the other: the session's end waits on
  // the slowest operation no longer than the bound of one.
  for (auto& fs : sessions) fs->s->Shut();
  if (!sessions.empty()) {
    const base::MonoTime until = sessions.front()->s->clock()->Monotonic() + remotetools::kCloseWait;
    for (auto& fs : sessions) (void)fs->s->Settle(until);
  }
  std::lock_guard lock(mu_);
  for (auto& fs : sessions) closedFiles_.push_back(std::move(fs));
}

base::Error Handler::sendFileResult(std::string_view to, bool admin, const Value& body) {
  // Room for a download chunk's text at once, rather than growing to it.
  const Value* data = body.Find("data");
  const Value* chunk = data ? data->Find("data") : nullptr;
  std::string text;
  text.reserve(256 + (chunk && chunk->IsString() ? chunk->Text().size() : 0));
  text += R"({"t":"file_result","admin":)";
  text += admin ? "true" : "false";
  text += R"(,"body":)";
  contract::AppendJSON(text, body);
  text += '}';
  return trySend(to, text);
}

base::Error Handler::sendChunkResult(fileSession& fs, const remotetools::ChunkReply& reply) {
  std::string text;
  {
    std::lock_guard lock(fs.outMu);
    text.swap(fs.out);
  }
  text.clear();
  text += R"({"t":"file_result","admin":)";
  text += fs.admin ? "true" : "false";
  text += R"(,"body":)";
  remotetools::AppendChunkReply(text, reply);
  text += '}';
  base::Error err = trySend(fs.by, text);
  std::lock_guard lock(fs.outMu);
  if (text.capacity() > fs.out.capacity()) fs.out.swap(text);
  return err;
}

base::Error Handler::emitFile(fileSession& fs, const Value& reply, std::uint64_t ticket,
                              const remotetools::ChunkReply* chunk) {
  observed o = observe(fs, reply, ticket);
  // The session hears of a reply that did not go: a download chunk's then
  // stays to be asked for again.
  base::Error err = o.replaced || !chunk ? sendFileResult(fs.by, fs.admin, o.replaced ? *o.replaced : reply)
                                         : sendChunkResult(fs, *chunk);
  if (err) {
    if (o.unsent) o.unsent();
    return err;
  }
  if (o.sent) o.sent();
  return {};
}

std::pair<std::string, std::string> Handler::fileRule(const fileReq& r) const {
  const Modes& m = cfg_.Modes;
  if (r.Op == "upload_open" && m.NoUpload) {
    return {"file_upload_not_allowed", "This customer does not allow technicians to send files to its computers."};
  }
  if (r.Op == "mkdir" && m.NoUpload) {
    return {"file_upload_not_allowed",
            "This customer does not allow technicians to send files to its computers or make folders on them."};
  }
  if (r.Op == "download_open" && m.NoDownload) {
    return {"file_download_not_allowed", "This customer does not allow technicians to take files from its computers."};
  }
  if (r.Op == "upload_open" && r.Size > m.maxFile()) return {"too_large", limitText(m)};
  if ((r.Op == "rename" || r.Op == "delete") && m.NoUpload) {
    return {"file_change_not_allowed", "This customer does not allow technicians to change files on its computers."};
  }
  return {};
}

std::shared_ptr<Handler::fileSession> Handler::fileSessionFor(std::string_view from, bool admin,
                                                              const remotetools::Host& host) {
  const std::string key = std::string(from) + (admin ? "|admin" : "|user");
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    if (auto it = files_.find(key); it != files_.end()) return it->second;
  }
  // Made outside the lock; one made meanwhile by another text wins, and this
  // one goes, unused, once the lock is let go.
  auto fs = std::make_shared<fileSession>();
  fs->admin = admin;
  fs->by = std::string(from);
  remotetools::Host copy = host;
  // The gate hands on file operations alone.
  copy.Areas = {remotetools::NewFileArea};
  copy.ChunkBytes = 32768;
  copy.MaxBody = 49152;
  // The owner may let go of the handler while a worker answers, even from
  // inside this callback: so it holds both only while it runs.
  std::weak_ptr<Handler> weak = weak_from_this();
  std::weak_ptr<fileSession> weakFS = fs;
  fs->s = copy.NewSession(
      [weak, weakFS](const Value& reply, std::uint64_t ticket) -> base::Error {
        auto self = weak.lock();
        auto owner = weakFS.lock();
        if (!self || !owner) return base::NewError("the file panel has ended");
        return self->emitFile(*owner, reply, ticket, nullptr);
      },
      [weak, weakFS](const remotetools::ChunkReply& chunk, std::uint64_t ticket) -> base::Error {
        auto self = weak.lock();
        auto owner = weakFS.lock();
        if (!self || !owner) return base::NewError("the file panel has ended");
        // What observe reads of a chunk's reply, without its bytes.
        Value data = Value::Object({{"eof", chunk.Eof}, {"offset", chunk.Offset}});
        if (chunk.Eof) data.Add("size", chunk.Size);
        return self->emitFile(*owner, remotetools::OkReply(chunk.ID, std::move(data)), ticket, &chunk);
      });
  fs->files = fs->s->Find<remotetools::FileArea>();
  std::shared_ptr<fileSession> spare;
  std::lock_guard lock(mu_);
  if (closed_) {
    spare = std::move(fs);
    return nullptr;
  }
  if (auto [it, added] = files_.emplace(key, fs); !added) {
    spare = std::move(fs);
    return it->second;
  }
  return fs;
}

void Handler::file(std::string_view from, std::string_view raw, const message& m) {
  const auto refuseAll = [&](std::string_view code, std::string_view reason) { refuseFile(from, m, code, reason); };
  fileReq r;
  // The request was read with the message: it is handed on as it was read.
  std::optional<Value> own;
  const Value* req = m.ReqTree;
  if (!req) {
    if (auto reread = contract::ParseJSON(m.Req)) req = &own.emplace(std::move(*reread));
  }
  const std::string_view reqInput = m.ReqTree ? raw : m.Req;
  const bool read = req && req->IsObject() &&
                    contract::ReadRecord(*req, reqInput,
                                         contract::Fields()
                                             .Text("op", &r.Op)
                                             .Int("id", &r.ID)
                                             .Int("transferId", &r.TransferID)
                                             .Int("offset", &r.Offset)
                                             .Text("name", &r.Name)
                                             .Int("size", &r.Size)
                                             .Text("path", &r.Path)
                                             .Text("newName", &r.NewName))
                        .has_value();
  if (!read) return refuse(from, "file", 0, m.Admin, "invalid_request", "The file request is not valid.");
  const bool change = r.Op == "rename" || r.Op == "delete";
  if ((!contains(kFileOps, r.Op) && !contains(kSessionOps, r.Op)) || (change && cfg_.Modes.NoFileChanges)) {
    return refuseAll("not_allowed", "That is not something the session's file panel can do.");
  }
  const std::shared_ptr<const remotetools::Host>& host = m.Admin ? cfg_.AdminFiles : cfg_.UserFiles;
  if (!host) {
    if (m.Admin || !cfg_.Forward) {
      return refuseAll("unavailable",
                       m.Admin ? "Admin locations need the agent's capture helper (Windows, agent 0.1.43 or later), "
                                 "and it is not running in this session."
                               : "Files are not moved in screen sessions on this computer in this release: only on "
                                 "Windows and macOS.");
    }
    return forward(from, raw, m);
  }
  if (auto [code, reason] = fileRule(r); !code.empty()) return refuseAll(code, reason);
  auto fs = fileSessionFor(from, m.Admin, *host);
  if (!fs) return refuseAll("ended", "The session has ended.");

  if (r.Op == "places") {
    Value places = Value::Array();
    if (!m.Admin && cfg_.Places) {
      for (const Place& p : cfg_.Places()) places.Append(Value::Object({{"name", p.Name}, {"path", p.Path}}));
    }
    base::Ignore(
        sendFileResult(from, m.Admin, remotetools::OkReply(r.ID, Value::Object({{"places", std::move(places)}}))),
        "a listing of places the viewer asks for again");
    return;
  }
  // Both wait their turn behind the transfer steps handed in before them, on
  // the session's step worker, never on this caller's thread.
  if (r.Op == "download_resume") {
    if (r.ID < 1) return;
    remotetools::FileArea* files = fs->files;
    return fs->s->RunStep(
        r.ID, r.Op,
        [files, r]() -> Value {
          if (base::Error err = files->ResumeDownload(r.TransferID, r.Offset)) {
            const auto* coded = err.As<remotetools::Coded>();
            return remotetools::FailReply(r.ID, coded ? coded->Code() : std::string("failed"), err.Text());
          }
          return remotetools::OkReply(r.ID, Value::Object({{"offset", r.Offset}}));
        },
        0);
  }
  if (r.Op == "upload_position") {
    if (r.ID < 1) return;
    remotetools::FileArea* files = fs->files;
    return fs->s->RunStep(
        r.ID, r.Op,
        [files, r]() -> Value {
          auto [received, open] = files->UploadPosition(r.TransferID);
          if (!open) {
            return remotetools::FailReply(r.ID, "no_such_transfer",
                                          "That upload is not open any more. Send the file again.");
          }
          return remotetools::OkReply(r.ID, Value::Object({{"received", received}}));
        },
        0);
  }
  // Replies are matched by a ticket of the gate's own, never by the viewer's
  // request id, which a viewer may use twice. The two operations that are
  // never answered leave nothing behind, and their transfer is forgotten here.
  std::uint64_t ticket = 0;
  if (r.Op == "download_close" || r.Op == "upload_abort") {
    std::lock_guard lock(mu_);
    fs->open.erase(r.TransferID);
  } else {
    ticket = ++lastTicket_;
    std::lock_guard lock(fs->pmu);
    fs->pending.emplace(ticket, r);
  }
  if (m.ReqTree) {
    fs->s->Handle(m.Req.size(), *m.ReqTree, false, ticket);
  } else {
    fs->s->Handle(m.Req, false, ticket);
  }
}

std::function<void()> Handler::forgetOpen(fileSession& fs, std::int64_t transferID) {
  // Recorded before the reply goes, since the viewer may close the transfer
  // as soon as it has it; one whose open reply did not go is closed at once.
  return [this, &fs, transferID] {
    std::lock_guard lock(mu_);
    fs.open.erase(transferID);
  };
}

Handler::observed Handler::observe(fileSession& fs, const Value& reply, std::uint64_t ticket) {
  std::optional<fileReq> req;
  if (ticket != 0) {
    std::lock_guard lock(fs.pmu);
    if (auto it = fs.pending.find(ticket); it != fs.pending.end()) {
      req = std::move(it->second);
      fs.pending.erase(it);
    }
  }
  if (!reply.IsObject() || textOf(reply, "type") != "result" || !req) return {};
  const std::int64_t id = intOf(reply, "id");
  static const Value kNone;
  const Value* dataPtr = reply.Find("data");
  const Value& data = dataPtr ? *dataPtr : kNone;
  const bool ok = boolOf(reply, "ok");
  const std::string& op = req->Op;
  const auto forget = [&](std::int64_t transferID) {
    std::lock_guard lock(mu_);
    fs.open.erase(transferID);
  };
  if (!ok) {
    // A failed step may have ended its transfer; one that did is forgotten.
    if (op == "upload_finish") {
      forget(req->TransferID);
    } else if ((op == "download_chunk" || op == "upload_chunk") && !fs.files->TransferOpen(req->TransferID)) {
      forget(req->TransferID);
    }
    return {};
  }
  if (op == "delete" || op == "rename") {
    cfg_.Log.Info("file changed by the technician", {{"by", fs.by}, {"action", op}, {"admin", fs.admin}});
    report(Activity{.Kind = "file_change",
                    .Direction = "on_device",
                    .Bytes = 0,
                    .Name = remotetools::baseName(req->Path),
                    .By = fs.by,
                    .Action = op,
                    .NewName = op == "rename" ? req->NewName : std::string(),
                    .Admin = fs.admin});
  } else if (op == "upload_open") {
    const std::int64_t transferID = intOf(data, "transferId");
    {
      std::lock_guard lock(mu_);
      fs.open[transferID] = transferInfo{remotetools::baseName(textOf(data, "path")), req->Size, false};
    }
    return {std::nullopt, {}, forgetOpen(fs, transferID)};
  } else if (op == "download_open") {
    const std::int64_t transferID = intOf(data, "transferId");
    const std::int64_t size = intOf(data, "size");
    if (size > cfg_.Modes.maxFile()) {
      // At once, before the transfer steps waiting behind this one.
      fs.files->DropFromReply(transferID);
      return {remotetools::FailReply(id, "too_large", limitText(cfg_.Modes))};
    }
    {
      std::lock_guard lock(mu_);
      fs.open[transferID] = transferInfo{textOf(data, "name"), size, true};
    }
    return {std::nullopt, {}, forgetOpen(fs, transferID)};
  } else if (op == "upload_finish") {
    forget(req->TransferID);
    const std::int64_t bytes = intOf(data, "size");
    cfg_.Log.Info("file received from the technician", {{"by", fs.by}, {"bytes", bytes}, {"admin", fs.admin}});
    report(Activity{.Kind = "file",
                    .Direction = "to_device",
                    .Bytes = bytes,
                    .Name = remotetools::baseName(textOf(data, "path")),
                    .By = fs.by,
                    .Admin = fs.admin});
  } else if (op == "download_chunk" && boolOf(data, "eof")) {
    // Only once the last chunk went: until then the download is still open.
    return {std::nullopt, [this, &fs, transferID = req->TransferID, bytes = intOf(data, "size")] {
              std::string name;
              {
                std::lock_guard lock(mu_);
                if (auto it = fs.open.find(transferID); it != fs.open.end()) {
                  name = it->second.name;
                  fs.open.erase(it);
                }
              }
              cfg_.Log.Info("file sent to the technician", {{"by", fs.by}, {"bytes", bytes}, {"admin", fs.admin}});
              report(Activity{.Kind = "file",
                              .Direction = "from_device",
                              .Bytes = bytes,
                              .Name = name,
                              .By = fs.by,
                              .Admin = fs.admin});
            }};
  }
  return {};
}

}  // namespace fernlight::sessiondata
