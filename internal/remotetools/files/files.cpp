// The file operations of a session. Every path is judged by the rules before
// and after it is resolved, and every reply's data has its members in
// alphabetical order.
#include "internal/remotetools/files/files.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/contract/record.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

base::Error coded(std::string code, std::string msg) { return NewCodedError(std::move(code), std::move(msg)); }

Value failOf(std::int64_t id, const base::Error& err) { return FailReply(id, codeOf(err), err.Text()); }

// RFC 3339 to the second, with the computer's offset at that time ("Z" at UTC).
std::string rfc3339Seconds(base::SysTime t) {
  using namespace std::chrono;
  const seconds offset = base::LocalOffset(t);
  const auto local = floor<seconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (offset == seconds(0)) return out + "Z";
  const auto abs = offset < seconds(0) ? -offset : offset;
  return out +
         fmt::format("{}{:02}:{:02}", offset < seconds(0) ? '-' : '+', abs.count() / 3600, (abs.count() / 60) % 60);
}

// Where an opened file or folder turned out to be, judged as its path was: a
// junction put into the path after the judgement leads somewhere else.
base::Result<std::string> judgeAgain(const Rules& rules, base::Result<std::string> where, int mode) {
  if (!where) return where;
  if (auto [code, msg] = rules.Allowed(*where, mode); !code.empty()) return base::Fail(coded(code, msg));
  return where;
}

bool isBase64Chunk(std::string_view s) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) break;
  }
  std::size_t pad = 0;
  for (; i < s.size() && s[i] == '='; ++i) ++pad;
  return i == s.size() && pad <= 2;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Value attributeList(const std::vector<std::string>& words) {
  Value list = Value::Array();
  for (const auto& w : words) list.Append(w);
  return list;
}

}  // namespace

FileArea::FileArea(SessionState& s)
    : s_(s),
      host_(s.host()),
      fs_(s.host().Files.get()),
      hasher_(s.host().Hasher ? s.host().Hasher : base::Sha256Hasher()) {}

FileArea::~FileArea() {
  // The session's threads have all been joined by now.
  for (auto& t : dropping_) drop(*t);
  for (auto& [id, t] : transfers_) drop(*t);
}

std::unique_ptr<Area> NewFileArea(SessionState& s) { return std::make_unique<FileArea>(s); }

std::optional<Lane> FileArea::LaneOf(std::string_view op) const {
  if (op == "upload_open" || op == "upload_chunk" || op == "upload_finish" || op == "download_open" ||
      op == "download_chunk") {
    return Lane::step;
  }
  // They take no room in the step queue, however many come while a step
  // waits for the disk.
  if (op == "download_close" || op == "upload_abort") return Lane::fast;
  if (op == "drives" || op == "list_dir" || op == "mkdir" || op == "delete" || op == "rename") return Lane::slow;
  return std::nullopt;
}

base::Error FileArea::Check(const Request& r) const { return checkFileRequest(r); }

base::Error checkFileRequest(const Request& r) {
  constexpr std::int64_t k4GiB = std::int64_t(1) << 32;
  const std::string_view op = r.Op;
  if (op == "upload_open") {
    if (base::Error err = ValidName(r.Name)) return err;
    return inRange("size", r.Size, 0, k4GiB);
  }
  if (op == "upload_chunk") {
    if (r.Data.size() > 87384 || r.Data.size() % 4 != 0 || !isBase64Chunk(r.Data)) {
      return badf(fmt::format("data must be base64 of at most {} bytes", 65536));
    }
    return {};
  }
  if (op == "upload_finish") {
    if (!isHex64(r.SHA256)) return badf("sha256 must be 64 lower case hex characters");
    return {};
  }
  if (op == "mkdir" || op == "delete" || op == "rename") {
    if (!r.Confirm) return badf("confirm must be true: this changes the device");
    if (op == "mkdir") return ValidName(r.Name);
    if (op == "rename") return ValidName(r.NewName);
  }
  return {};
}

std::optional<contract::Value> FileArea::Handle(const Request& r, bool, std::uint64_t ticket) {
  // A host without a file system answers as one whose calls are unsupported.
  if (!fs_) return FailReply(r.ID, codeOf(ErrUnsupported), ErrUnsupported.Text());
  const std::string_view op = r.Op;
  if (op == "drives") return drives(r);
  if (op == "list_dir") return listDir(r);
  if (op == "mkdir") return mkdir(r);
  if (op == "delete") return remove(r);
  if (op == "rename") return rename(r);
  if (op == "download_close" || op == "upload_abort") {
    closeSoon(r.TransferID);
    return contract::Value();
  }
  std::lock_guard step(stepMu_);
  return handleStep(r, ticket);
}

void FileArea::closeSoon(std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    it->second->closed = true;
    dropping_.push_back(std::move(it->second));
    transfers_.erase(it);
  }
  s_.SweepSoon();
}

// On the step worker, under stepMu_. A null value: done, nothing to answer.
FileArea::reply FileArea::handleStep(const Request& r, std::uint64_t ticket) {
  const std::string_view op = r.Op;
  if (op == "upload_open") return deliverOpen(uploadOpen(r), ticket);
  if (op == "upload_chunk") return uploadChunk(r);
  if (op == "upload_finish") return uploadFinish(r);
  if (op == "download_open") return deliverOpen(downloadOpen(r), ticket);
  if (op == "download_chunk") return downloadChunk(r, ticket);
  return std::nullopt;
}

FileArea::reply FileArea::deliverOpen(reply out, std::uint64_t ticket) {
  if (!out || !out->IsObject()) return out;
  const Value* ok = out->Find("ok");
  const Value* data = out->Find("data");
  const Value* idValue = data ? data->Find("transferId") : nullptr;
  if (!ok || !ok->IsBool() || !ok->Bool() || !idValue) return out;
  const std::int64_t id = contract::IntegerOf<std::int64_t>(*idValue).value_or(0);
  if (base::Error err = s_.Deliver(*out, ticket)) {
    // The viewer never learnt the transfer's id, so nothing would ever close it.
    host_.Log.Debug("transfer closed: its open was not delivered", {{"transfer", id}, {"error", err}});
    dropTransfer(id);
  }
  return contract::Value();
}

bool FileArea::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, t] : transfers_) {
    t->closed = true;
    dropping_.push_back(std::move(t));
  }
  transfers_.clear();
  return !dropping_.empty();
}

// On the step worker.
void FileArea::Sweep() {
  std::lock_guard step(stepMu_);
  std::vector<std::shared_ptr<transfer>> list;
  {
    std::lock_guard lock(mu_);
    list.swap(dropping_);
  }
  for (auto& t : list) drop(*t);
}

bool FileArea::Held() const {
  std::lock_guard lock(mu_);
  return !transfers_.empty();
}

void FileArea::Abandon() {
  std::map<std::int64_t, std::shared_ptr<transfer>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(transfers_);
  }
  if (!old.empty()) host_.Log.Info("abandoned transfers dropped", {{"transfers", std::int64_t(old.size())}});
  std::lock_guard step(stepMu_);
  for (auto& [id, t] : old) drop(*t);
}

std::vector<std::string> FileSystem::Attributes(std::string_view, const FileInfo& info) {
  std::vector<std::string> out;
  if (!info.WinAttributes) return out;
  static constexpr std::pair<std::uint32_t, std::string_view> kBits[] = {
      {1, "readonly"},         {2, "hidden"},        {4, "system"},        {32, "archive"},
      {1024, "reparse_point"}, {2048, "compressed"}, {16384, "encrypted"}, {4096, "offline"}};
  for (const auto& [bit, name] : kBits) {
    if (*info.WinAttributes & bit) out.emplace_back(name);
  }
  return out;
}

base::Result<std::string> FileArea::resolve(std::string_view path, int mode) {
  auto clean = host_.Rules.Syntax(path);
  if (!clean) return base::Fail(coded("invalid_path", stripBadRequest(clean.error().Text())));
  if (auto [code, msg] = host_.Rules.Allowed(*clean, mode); !code.empty()) return base::Fail(coded(code, msg));
  auto real = fs_->RealPath(*clean);
  if (!real) {
    if (IsNotExist(real.error())) return base::Fail(coded("not_found", "Nothing exists at " + *clean + "."));
    return base::Fail(real.error());
  }
  // The real path is judged again: a short name, a junction or a link that
  // leads into a protected folder is refused here.
  if (auto [code, msg] = host_.Rules.Allowed(*real, mode); !code.empty()) return base::Fail(coded(code, msg));
  return *real;
}

bool FileArea::isLink(std::string_view path, const FileInfo& info) {
  const auto attrs = fs_->Attributes(path, info);
  const bool reparse = std::find(attrs.begin(), attrs.end(), "reparse_point") != attrs.end();
  if (!info.Symlink && !info.Irregular && !reparse) return false;
  auto real = fs_->RealPath(path);
  if (!real) return true;
  return host_.Rules.CaseInsensitive ? lowerText(*real) != lowerText(path) : *real != path;
}

base::Result<std::pair<std::string, bool>> FileArea::resolveEntry(std::string_view path, int mode) {
  auto clean = host_.Rules.Syntax(path);
  if (!clean) return base::Fail(coded("invalid_path", stripBadRequest(clean.error().Text())));
  if (auto [code, msg] = host_.Rules.Allowed(*clean, mode); !code.empty()) return base::Fail(coded(code, msg));
  const auto whole = [&]() -> base::Result<std::pair<std::string, bool>> {
    auto real = resolve(path, mode);
    if (!real) return base::Fail(real.error());
    return std::pair(*real, false);
  };
  const std::string parent = parentPath(*clean);
  if (parent == *clean) return whole();
  const auto notFound = [&] { return base::Fail(coded("not_found", "Nothing exists at " + *clean + ".")); };
  auto realParent = fs_->RealPath(parent);
  if (!realParent) return IsNotExist(realParent.error()) ? notFound() : base::Fail(realParent.error());
  const std::string candidate = joinPath(*realParent, baseName(*clean));
  auto info = fs_->Lstat(candidate);
  if (!info) return IsNotExist(info.error()) ? notFound() : base::Fail(info.error());
  if (isLink(candidate, *info)) {
    if (auto [code, msg] = host_.Rules.Allowed(candidate, mode); !code.empty()) return base::Fail(coded(code, msg));
    return std::pair(candidate, true);
  }
  return whole();
}

base::Result<std::string> FileArea::resolveFolder(std::string_view path) {
  auto real = resolve(path, kWrite);
  if (!real) return real;
  auto info = fs_->Stat(*real);
  if (!info) return base::Fail(info.error());
  if (!info->Dir) return base::Fail(coded("not_a_folder", *real + " is not a folder."));
  return real;
}

FileArea::reply FileArea::drives(const Request& r) {
  auto list = fs_->Drives();
  if (!list) return failOf(r.ID, list.error());
  Value drives = Value::Array();
  for (const Drive& d : *list) {
    drives.Append(Value::Object({{"freeBytes", d.FreeBytes},
                                 {"label", d.Label},
                                 {"name", d.Name},
                                 {"totalBytes", d.TotalBytes},
                                 {"type", d.Type}}));
  }
  return OkReply(r.ID, Value::Object({{"drives", std::move(drives)}}));
}

FileArea::reply FileArea::listDir(const Request& r) {
  auto real = resolve(r.Path, kRead);
  if (!real) return failOf(r.ID, real.error());
  auto listing = fs_->ReadDir(*real);
  if (!listing) return failOf(r.ID, listing.error());
  real = judgeAgain(host_.Rules, listing->Path, kRead);
  if (!real) return failOf(r.ID, real.error());
  const std::vector<DirEntry>* entries = &listing->Entries;
  // Folders first (by the entry's own kind), then by lower-cased name; the
  // index keeps names equal apart from case in the system's order.
  struct sortKey {
    bool dir;
    std::string lower;
    std::size_t index;
    const DirEntry* entry;
  };
  std::vector<sortKey> order;
  for (const auto& e : *entries) order.push_back({e.Dir && !e.Symlink, lowerText(e.Name), order.size(), &e});
  std::sort(order.begin(), order.end(), [](const sortKey& a, const sortKey& b) {
    if (a.dir != b.dir) return a.dir;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.index < b.index;
  });
  const std::int64_t total = static_cast<std::int64_t>(order.size());
  const std::int64_t start = r.Offset < 0 || r.Offset > total ? 0 : r.Offset;
  // A reply size under the reserve leaves no budget (one entry a page), as
  // the registry pages have it, rather than a wrapped one.
  const std::size_t budget = std::size_t(std::max<std::int64_t>(0, std::int64_t(host_.maxBody()) - 8192));
  constexpr std::size_t kMaxEntries = 5000;
  Value list = Value::Array();
  std::size_t used = 0, taken = 0;
  std::int64_t i = start;
  for (; i < total && taken < kMaxEntries; ++i) {
    const DirEntry& e = *order[i].entry;
    const std::string full = joinPath(*real, e.Name);
    bool dir = e.Dir && !e.Symlink;
    if (e.Symlink) {
      auto target = fs_->Stat(full);
      dir = target && target->Dir;
    }
    std::int64_t size = 0;
    Value modified;
    Value attributes = Value::Array();
    // The folder's own record where it has one: by name, the entry could be
    // another folder's by now.
    std::optional<FileInfo> info = e.Info;
    if (!info) {
      if (auto byName = fs_->Lstat(full)) info = *byName;
    }
    if (info) {
      if (!info->Dir) size = info->Size;
      modified = rfc3339Seconds(info->Modified);
      attributes = attributeList(fs_->Attributes(full, *info));
    }
    Value entry = Value::Object({{"attributes", std::move(attributes)},
                                 {"dir", dir},
                                 {"link", e.Symlink},
                                 {"modified", std::move(modified)},
                                 {"name", e.Name}});
    if (!host_.Rules.Allowed(full, kRead).first.empty()) entry.Add("protected", true);
    entry.Add("size", size);
    used += contract::Write(entry, {.sorted_keys = true}).size() + 1;
    if (used > budget && taken > 0) break;
    list.Append(std::move(entry));
    ++taken;
  }
  Value parent;
  if (!host_.Rules.IsDriveRoot(*real)) parent = parentPath(*real);
  Value nextOffset;
  if (i < total) nextOffset = i;
  return OkReply(r.ID, Value::Object({{"entries", std::move(list)},
                                      {"nextOffset", std::move(nextOffset)},
                                      {"offset", start},
                                      {"parent", std::move(parent)},
                                      {"path", *real},
                                      {"total", total},
                                      {"truncated", i < total}}));
}

FileArea::reply FileArea::mkdir(const Request& r) {
  auto folder = resolveFolder(r.Folder);
  if (!folder) return failOf(r.ID, folder.error());
  const std::string path = joinPath(*folder, r.Name);
  if (auto [code, msg] = host_.Rules.Allowed(path, kWrite); !code.empty()) return FailReply(r.ID, code, msg);
  if (base::Error err = fs_->Mkdir(path)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"path", path}}));
}

FileArea::reply FileArea::remove(const Request& r) {
  auto entry = resolveEntry(r.Path, kRemove);
  if (!entry) return failOf(r.ID, entry.error());
  const auto& [path, link] = *entry;
  auto info = fs_->Lstat(path);
  if (!info) return failOf(r.ID, info.error());
  if (info->Dir && !link) {
    auto inside = fs_->ReadDir(path);
    if (!inside) return failOf(r.ID, inside.error());
    if (!inside->Entries.empty()) {
      return FailReply(r.ID, "not_empty",
                       "Only empty folders can be deleted here. Delete what is inside first, or use the console.");
    }
  }
  if (base::Error err = fs_->RemoveExact(path)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"path", path}, {"wasFolder", info->Dir}}));
}

FileArea::reply FileArea::rename(const Request& r) {
  auto entry = resolveEntry(r.Path, kRemove);
  if (!entry) return failOf(r.ID, entry.error());
  const std::string& from = entry->first;
  const std::string target = joinPath(parentPath(from), r.NewName);
  if (auto [code, msg] = host_.Rules.Allowed(target, kWrite); !code.empty()) return FailReply(r.ID, code, msg);
  if (fs_->Lstat(target)) return FailReply(r.ID, "exists", r.NewName + " is already there.");
  if (base::Error err = fs_->RenameExact(from, target)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"from", from}, {"path", target}}));
}

base::Result<std::int64_t> FileArea::addTransfer(std::shared_ptr<transfer> t) {
  std::lock_guard lock(mu_);
  if (closed_ || transfers_.size() >= kMaxTransfers) {
    return base::Fail(coded("too_many_transfers", "At most 4 transfers can run at once."));
  }
  t->id = ++nextTransfer_;
  transfers_.emplace(t->id, t);
  return t->id;
}

std::shared_ptr<FileArea::transfer> FileArea::getTransfer(std::int64_t id, bool download) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end() || it->second->download != download) return nullptr;
  return it->second;
}

bool FileArea::TransferOpen(std::int64_t id) const {
  std::lock_guard lock(mu_);
  return transfers_.contains(id);
}

void FileArea::dropTransfer(std::int64_t id) {
  std::shared_ptr<transfer> t;
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    t = std::move(it->second);
    transfers_.erase(it);
  }
  drop(*t);
}

void FileArea::drop(transfer& t) {
  if (t.file && !t.download && !t.finished) {
    // Through its handle: by name once closed, the delete could meet another file.
    if (base::Error err = t.file->Discard()) host_.Log.Warn("upload's temporary file not removed", {{"error", err}});
  } else if (t.file) {
    if (base::Error err = t.file->Close()) host_.Log.Debug("transfer file not closed cleanly", {{"error", err}});
  }
  t.file.reset();
  t.tmp.clear();
}

FileArea::reply FileArea::downloadOpen(const Request& r) {
  auto real = resolve(r.Path, kRead);
  if (!real) return failOf(r.ID, real.error());
  auto file = fs_->OpenRead(*real);
  if (!file) return failOf(r.ID, file.error());
  real = judgeAgain(host_.Rules, (*file)->Path(), kRead);
  if (!real) {
    if (base::Error err = (*file)->Close()) host_.Log.Debug("file not closed cleanly", {{"error", err}});
    return failOf(r.ID, real.error());
  }
  auto info = (*file)->Info();
  if (!info) {
    if (base::Error err = (*file)->Close()) host_.Log.Debug("file not closed cleanly", {{"error", err}});
    return failOf(r.ID, info.error());
  }
  const auto refuse = [&](std::string code, std::string msg) {
    if (base::Error err = (*file)->Close()) host_.Log.Debug("file not closed cleanly", {{"error", err}});
    return FailReply(r.ID, code, msg);
  };
  if (!info->Regular) return refuse("not_a_file", *real + " is not a file.");
  if (info->Size > host_.fileLimit())
    return refuse("too_large", "Files over 4 GB cannot be downloaded with remote tools.");
  auto t = std::make_shared<transfer>();
  t->hash = hasher_();
  t->download = true;
  t->file = std::move(*file);
  t->path = *real;
  t->size = info->Size;
  auto id = addTransfer(t);
  if (!id) {
    drop(*t);
    return failOf(r.ID, id.error());
  }
  return OkReply(r.ID, Value::Object({{"modified", rfc3339Seconds(info->Modified)},
                                      {"name", baseName(*real)},
                                      {"path", *real},
                                      {"size", info->Size},
                                      {"transferId", *id}}));
}

FileArea::reply FileArea::downloadChunk(const Request& r, std::uint64_t ticket) {
  auto t = getTransfer(r.TransferID, true);
  if (!t) return FailReply(r.ID, "no_such_transfer", "That download is not open.");
  if (r.Offset != t->next) return FailReply(r.ID, "out_of_order", "Chunks must be asked for in order.");
  const std::size_t chunk = host_.chunkBytes();
  // Never past the size judged at open: what the file gained since is not
  // part of the download, nor of its hash.
  const std::size_t want = std::size_t(std::min<std::int64_t>(std::int64_t(chunk), t->size - t->next));
  // Read into the transfer's own buffer, kept (and already of the size) from
  // chunk to chunk.
  std::string& buf = t->chunk;
  buf.resize(want);
  std::size_t got = 0;
  while (got < want) {
    auto n = t->file->Read(buf.data() + got, want - got);
    if (!n) {
      dropTransfer(t->id);
      return failOf(r.ID, n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  std::unique_ptr<base::RunningDigest> hash = t->hash->Copy();
  if (base::Error err = hash->Add(buf)) {
    dropTransfer(t->id);
    return failOf(r.ID, err);
  }
  const std::int64_t offset = t->next;
  const std::int64_t next = offset + static_cast<std::int64_t>(got);
  const bool eof = got < chunk || next >= t->size;
  ChunkReply reply{.ID = r.ID, .Bytes = buf, .Offset = offset, .Eof = eof};
  if (eof) {
    reply.SHA256 = hash->Hex();
    reply.Size = next;
  }
  if (eof) {
    // Out of the table while its last reply goes, as a finished download is
    // for whoever hears of that reply.
    std::lock_guard lock(mu_);
    transfers_.erase(t->id);
  }
  // Where the session's emitter writes chunks itself, the bytes are encoded
  // straight into the text that goes out.
  std::optional<base::Error> delivered = s_.DeliverChunk(reply, ticket);
  if (!delivered) delivered = s_.Deliver(OkReply(r.ID, ChunkData(reply)), ticket);
  if (base::Error err = std::move(*delivered)) {
    // The viewer never got these bytes: it asks for them again at the same
    // offset, which reads them again.
    host_.Log.Debug("download chunk not delivered", {{"offset", offset}, {"error", err}});
    bool back = !eof;
    if (eof) {
      std::lock_guard lock(mu_);
      back = !closed_ && !t->closed && transfers_.emplace(t->id, t).second;
    }
    if (!back || !t->file) {
      drop(*t);
      return contract::Value();
    }
    if (base::Error again = t->file->Seek(offset)) {
      host_.Log.Debug("download not put back after an undelivered chunk", {{"error", again}});
      dropTransfer(t->id);
    }
    return contract::Value();
  }
  if (eof) {
    drop(*t);
    return contract::Value();
  }
  t->next = next;
  if (t->marks.size() >= kDigestMarks) t->marks.pop_front();
  t->marks.emplace_back(next, hash->Copy());
  t->hash = std::move(hash);
  return contract::Value();
}

FileArea::reply FileArea::uploadOpen(const Request& r) {
  auto folder = resolveFolder(r.Folder);
  if (!folder) return failOf(r.ID, folder.error());
  const std::string target = joinPath(*folder, r.Name);
  if (auto [code, msg] = host_.Rules.Allowed(target, kWrite); !code.empty()) return FailReply(r.ID, code, msg);
  // Replacing needs the request's consent and the rules' for removing what is
  // there; without both the final rename never replaces, whatever appears.
  const auto [removeCode, removeMsg] = host_.Rules.Allowed(target, kRemove);
  bool existed = false;
  if (auto info = fs_->Lstat(target)) {
    existed = true;
    if (info->Dir) return FailReply(r.ID, "is_folder", "A folder called " + r.Name + " is already there.");
    if (!r.Overwrite) return FailReply(r.ID, "exists", r.Name + " is already there. Confirm to replace it.");
    if (!removeCode.empty()) return FailReply(r.ID, removeCode, removeMsg);
  }
  auto random = fs_->RandomBytes(8);
  if (!random) return failOf(r.ID, random.error());
  const std::string tmp = joinPath(*folder, ".vor-upload-" + base::EncodeHex(*random) + ".part");
  auto file = fs_->CreateExclusive(tmp);
  if (!file) return failOf(r.ID, file.error());
  auto t = std::make_shared<transfer>();
  t->hash = hasher_();
  t->file = std::move(*file);
  t->path = target;
  t->tmp = tmp;
  t->size = r.Size;
  t->replace = r.Overwrite && removeCode.empty();
  if (auto where = judgeAgain(host_.Rules, t->file->Path(), kWrite); !where) {
    drop(*t);
    return failOf(r.ID, where.error());
  }
  auto id = addTransfer(t);
  if (!id) {
    drop(*t);
    return failOf(r.ID, id.error());
  }
  return OkReply(r.ID, Value::Object({{"path", target}, {"replacing", existed}, {"transferId", *id}}));
}

FileArea::reply FileArea::uploadChunk(const Request& r) {
  auto t = getTransfer(r.TransferID, false);
  if (!t) return FailReply(r.ID, "no_such_transfer", "That upload is not open.");
  auto bytes = base::DecodeBase64(r.Data);
  if (!bytes || bytes->size() > 65536) {
    return FailReply(r.ID, "invalid_request", "The chunk is not valid base64 of at most 64 KB.");
  }
  if (r.Offset != t->next) return FailReply(r.ID, "out_of_order", "Chunks must be sent in order.");
  if (t->next + static_cast<std::int64_t>(bytes->size()) > t->size) {
    dropTransfer(t->id);
    return FailReply(r.ID, "too_large", "More data arrived than the size given when the upload started.");
  }
  if (base::Error err = t->file->Write(*bytes)) {
    dropTransfer(t->id);
    return failOf(r.ID, err);
  }
  if (base::Error err = t->hash->Add(*bytes)) {
    dropTransfer(t->id);
    return failOf(r.ID, err);
  }
  t->next += static_cast<std::int64_t>(bytes->size());
  return OkReply(r.ID, Value::Object({{"received", t->next}}));
}

FileArea::reply FileArea::uploadFinish(const Request& r) {
  auto t = getTransfer(r.TransferID, false);
  if (!t) return FailReply(r.ID, "no_such_transfer", "That upload is not open.");
  struct dropAtEnd {
    FileArea* s;
    std::int64_t id;
    ~dropAtEnd() { s->dropTransfer(id); }
  } dropper{this, t->id};
  if (t->next != t->size) return FailReply(r.ID, "incomplete", "Not all of the file arrived.");
  const std::string digest = t->hash->Hex();
  if (digest != r.SHA256) {
    return FailReply(r.ID, "hash_mismatch", "The file that arrived does not match its SHA-256, so it was not kept.");
  }
  if (base::Error err = t->file->Sync()) return failOf(r.ID, err);
  const std::string name = baseName(t->path);
  const std::string appeared = name + " appeared while the upload was running. Nothing was replaced.";
  if (!t->replace && fs_->Lstat(t->path)) return FailReply(r.ID, "exists", appeared);
  // Through the file's own handle, so what moves is the file that was
  // written, and it is never left in place still hidden.
  if (base::Error err = t->file->Commit(t->path, t->replace)) {
    if (fs_->HeldOpen(t->path)) {
      return FailReply(r.ID, "file_in_use",
                       name + " is open in another program, so it was not replaced. Close it and try again.");
    }
    // Something took the name between the check and the rename.
    if (!t->replace && codeOf(err) == "exists") return FailReply(r.ID, "exists", appeared);
    return failOf(r.ID, err);
  }
  t->finished = true;
  if (base::Error err = t->file->Close()) host_.Log.Debug("upload's file not closed cleanly", {{"error", err}});
  t->file.reset();
  return OkReply(r.ID, Value::Object({{"path", t->path}, {"sha256", digest}, {"size", t->next}}));
}

std::pair<std::int64_t, bool> FileArea::UploadPosition(std::int64_t transferID) {
  std::lock_guard step(stepMu_);
  auto t = getTransfer(transferID, false);
  if (!t) return {0, false};
  return {t->next, true};
}

base::Error FileArea::ResumeDownload(std::int64_t transferID, std::int64_t offset) {
  std::lock_guard step(stepMu_);
  auto t = getTransfer(transferID, true);
  if (!t) return coded("no_such_transfer", "That download is not open.");
  if (offset < 0 || offset > t->next) {
    return coded("out_of_order", "A download can only carry on from a point it has already reached.");
  }
  if (offset == t->next) return {};
  // The digest carries on from the nearest kept point at or before offset (the
  // file's start when none is), so a resume to a recent chunk's end reads
  // nothing again. Until that has worked the download keeps its position and
  // digest.
  const auto restore = [&](base::Error err) -> base::Error {
    if (base::Error again = t->file->Seek(t->next)) {
      dropTransfer(t->id);
      return base::Wrap("the download could not be put back where it was", again);
    }
    return err;
  };
  auto mark = std::find_if(t->marks.rbegin(), t->marks.rend(), [&](const auto& m) { return m.first <= offset; });
  const std::int64_t from = mark == t->marks.rend() ? 0 : mark->first;
  std::unique_ptr<base::RunningDigest> hash = mark == t->marks.rend() ? hasher_() : mark->second->Copy();
  if (base::Error err = t->file->Seek(from)) return restore(err);
  std::string buf(std::min<std::int64_t>(offset - from, 65536), '\0');
  std::int64_t left = offset - from;
  while (left > 0) {
    // Closed meanwhile (the session ends, or the viewer let it go): nothing
    // is left to carry on.
    if (t->closed) return coded("no_such_transfer", "That download is not open.");
    auto n = t->file->Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (!n) return restore(n.error());
    if (*n == 0) return restore(base::NewError("the file ended before the point to carry on from"));
    if (base::Error err = hash->Add(std::string_view(buf.data(), *n))) return restore(err);
    left -= static_cast<std::int64_t>(*n);
  }
  // The points past offset are sent again, and kept again as they are.
  while (!t->marks.empty() && t->marks.back().first > offset) t->marks.pop_back();
  t->hash = std::move(hash);
  t->next = offset;
  return {};
}

}  // namespace fernlight::remotetools
