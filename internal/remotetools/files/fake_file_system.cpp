#include "internal/remotetools/files/fake_file_system.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/files/rules.h"

namespace fernlight::remotetools {

namespace {

base::Error sys(std::string op, std::string_view path, std::uint32_t code) {
  std::string msg = code == 2    ? "The system cannot find the file specified."
                    : code == 3  ? "The system cannot find the path specified."
                    : code == 5  ? "Access is denied."
                    : code == 32 ? "The process cannot access the file because it is being used by another process."
                    : code == 33
                        ? "The process cannot access the file because another process has locked a portion of the file."
                    : code == 80 || code == 183 ? "Cannot create a file when that file already exists."
                    : code == 112               ? "There is not enough space on the disk."
                                                : "Error " + std::to_string(code) + ".";
  return NewSysError(std::move(op), std::string(path), std::move(msg), code);
}

std::string key(std::string_view path) { return lowerText(cleanPath(path)); }

}  // namespace

class fakeFile final : public File {
 public:
  fakeFile(FakeFileSystem* p, FakeFileSystem::node n, bool write) : p_(p), node_(std::move(n)), write_(write) {
    std::lock_guard lock(p_->mu_);
    ++p_->open_;
  }
  ~fakeFile() override {
    if (base::Error err = Close()) (void)err.Text();
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const busy mark(p_);
    if (p_->OnRead) p_->OnRead(pos_, n);
    std::lock_guard lock(p_->mu_);
    if (write_) return base::Fail(sys("read", node_.path, 5));
    const std::int64_t size = node_.bigSize >= 0 ? node_.bigSize : std::int64_t(node_.data->size());
    if (p_->ReadFailsAt >= 0 && pos_ + std::int64_t(n) > p_->ReadFailsAt)
      return base::Fail(sys("read", node_.path, 33));
    const std::int64_t take = std::min<std::int64_t>(n, std::max<std::int64_t>(0, size - pos_));
    if (node_.bigSize < 0) {
      std::memcpy(buf, node_.data->data() + pos_, static_cast<std::size_t>(take));
    } else {
      // FakeByte repeats every 251 bytes: copied a period at a time, so that a
      // big file reads about as fast as a cached one, not a byte at a time.
      static const std::array<char, 251> period = [] {
        std::array<char, 251> p{};
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = FakeFileSystem::FakeByte(std::int64_t(i));
        return p;
      }();
      for (std::int64_t done = 0; done < take;) {
        const auto at = static_cast<std::size_t>((pos_ + done) % 251);
        const auto run = static_cast<std::size_t>(std::min<std::int64_t>(take - done, std::int64_t(251 - at)));
        std::memcpy(buf + done, period.data() + at, run);
        done += static_cast<std::int64_t>(run);
      }
    }
    pos_ += take;
    return static_cast<std::size_t>(take);
  }
  base::Error Write(std::string_view bytes) override {
    const busy mark(p_);
    std::lock_guard lock(p_->mu_);
    if (!write_) return sys("write", node_.path, 5);
    if (p_->WriteFails) return sys("write", node_.path, p_->WriteFails);
    node_.data->append(bytes);
    return {};
  }
  base::Error Seek(std::int64_t offset) override {
    std::lock_guard lock(p_->mu_);
    if (p_->SeekFails) return sys("seek", node_.path, p_->SeekFails);
    pos_ = offset;
    return {};
  }
  base::Error Sync() override { return {}; }
  base::Result<FileInfo> Info() override {
    std::lock_guard lock(p_->mu_);
    return p_->infoLocked(node_);
  }
  base::Result<std::string> Path() override {
    std::lock_guard lock(p_->mu_);
    return node_.path;
  }
  base::Error Commit(std::string_view to, bool replace) override {
    if (p_->BeforeRename) p_->BeforeRename();
    std::lock_guard lock(p_->mu_);
    auto it = p_->nodes_.find(key(node_.path));
    if (it == p_->nodes_.end()) return sys("rename", node_.path, 2);
    if (p_->RevealFails) return sys("show", node_.path, p_->RevealFails);
    it->second.attributes &= ~2u;
    if (base::Error err = p_->moveLocked(node_.path, to, replace)) return err;
    node_.path = cleanPath(to);
    return {};
  }
  base::Error Discard() override {
    if (p_->OnDiscard) p_->OnDiscard();
    {
      std::lock_guard lock(p_->mu_);
      // Only the file itself: another one that took its name stays.
      auto it = p_->nodes_.find(key(node_.path));
      if (it != p_->nodes_.end() && it->second.data == node_.data) p_->nodes_.erase(it);
    }
    return Close();
  }
  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    std::lock_guard lock(p_->mu_);
    --p_->open_;
    return {};
  }

 private:
  // Marks a file call in progress; a second one at the same time is an overlap.
  // The yield gives another thread room to run into it.
  struct busy {
    explicit busy(FakeFileSystem* p) : p(p) {
      {
        std::lock_guard lock(p->mu_);
        if (++p->inFile_ > 1) ++p->overlaps_;
      }
      std::this_thread::yield();
    }
    ~busy() {
      std::lock_guard lock(p->mu_);
      --p->inFile_;
    }
    FakeFileSystem* p;
  };
  FakeFileSystem* p_;
  FakeFileSystem::node node_;
  bool write_;
  std::int64_t pos_ = 0;
  bool closed_ = false;
};

FakeFileSystem::FakeFileSystem() {
  drives_ = {{"C:\\", "fixed", "System", 100 << 20, 50 << 20}};
  AddDir("C:\\");
}

void FakeFileSystem::AddDir(std::string_view path) {
  std::lock_guard lock(mu_);
  nodes_[key(path)] = node{.path = cleanPath(path), .dir = true};
}

void FakeFileSystem::AddFile(std::string_view path, std::string content) {
  std::lock_guard lock(mu_);
  nodes_[key(path)] = node{.path = cleanPath(path), .data = std::make_shared<std::string>(std::move(content))};
}

void FakeFileSystem::AddBigFile(std::string_view path, std::int64_t size) {
  std::lock_guard lock(mu_);
  nodes_[key(path)] = node{.path = cleanPath(path), .data = std::make_shared<std::string>(), .bigSize = size};
}

void FakeFileSystem::AddLink(std::string_view path, std::string_view target, bool folder) {
  std::lock_guard lock(mu_);
  nodes_[key(path)] = node{.path = cleanPath(path), .link = std::string(target), .linkDir = folder, .attributes = 1024};
}

void FakeFileSystem::SetAttributes(std::string_view path, std::uint32_t bits) {
  std::lock_guard lock(mu_);
  nodes_.at(key(path)).attributes = bits;
}

bool FakeFileSystem::Exists(std::string_view path) const {
  std::lock_guard lock(mu_);
  return nodes_.contains(key(path));
}

std::string FakeFileSystem::Content(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(key(path));
  return it == nodes_.end() || !it->second.data ? std::string() : *it->second.data;
}

std::vector<std::string> FakeFileSystem::TempFiles() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, n] : nodes_) {
    if (baseName(n.path).starts_with(".vor-upload-")) out.push_back(n.path);
  }
  return out;
}

int FakeFileSystem::OpenFiles() const {
  std::lock_guard lock(mu_);
  return open_;
}

const FakeFileSystem::node* FakeFileSystem::findLocked(std::string_view path) const {
  auto it = nodes_.find(key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

base::Result<std::string> FakeFileSystem::realLocked(std::string_view path, int depth) const {
  if (depth > 16) return base::Fail(sys("open", path, 1921));
  std::string raw(path);
  std::replace(raw.begin(), raw.end(), '/', '\\');
  const std::string clean = cleanPath(path);
  if (raw.starts_with("\\\\")) {
    return base::Fail(
        NewCodedError("invalid_path", clean + " leads to a network share, which remote tools do not open."));
  }
  // Walk from the root, following each link met on the way.
  std::string at = clean.substr(0, 3);
  if (!findLocked(at)) return base::Fail(sys("open", path, 3));
  std::size_t pos = 3;
  while (pos < clean.size()) {
    std::size_t cut = clean.find('\\', pos);
    if (cut == std::string::npos) cut = clean.size();
    const std::string next = joinPath(at, clean.substr(pos, cut - pos));
    const node* n = findLocked(next);
    if (!n) return base::Fail(sys("open", path, cut == clean.size() ? 2 : 3));
    if (!n->link.empty()) {
      auto real = realLocked(n->link, depth + 1);
      if (!real) {
        if (codeOf(real.error()) == "invalid_path") {
          return base::Fail(
              NewCodedError("invalid_path", clean + " leads to a network share, which remote tools do not open."));
        }
        return real;
      }
      at = *real;
    } else {
      at = n->path;
    }
    pos = cut + 1;
  }
  return at;
}

// As the Windows file system pins the folder: it must be there as itself, not
// by a link that now stands in its place.
base::Error FakeFileSystem::folderStillThereLocked(std::string_view folder) const {
  auto real = realLocked(folder, 0);
  if (!real) return codeOf(real.error()) == "invalid_path" ? real.error() : sys("open", folder, 3);
  if (key(*real) != key(folder)) {
    return NewCodedError("path_changed", cleanPath(folder) +
                                             " changed while it was being worked on, so nothing was done. "
                                             "Look again and try once more.");
  }
  if (!findLocked(*real)->dir) return sys("open", folder, 3);
  return {};
}

base::Result<FileInfo> FakeFileSystem::infoLocked(const node& n) const {
  if (UnreadableInfo.contains(lowerText(n.path))) return base::Fail(sys("stat", n.path, 5));
  FileInfo info;
  info.Modified = base::SysTime(std::chrono::seconds(1700000000));
  info.WinAttributes = n.attributes;
  if (!n.link.empty()) {
    info.Symlink = true;
    info.Dir = n.linkDir;
    return info;
  }
  info.Dir = n.dir;
  info.Regular = !n.dir;
  if (!n.dir) info.Size = n.bigSize >= 0 ? n.bigSize : std::int64_t(n.data->size());
  if (n.dir) *info.WinAttributes |= 16;
  return info;
}

base::Result<std::vector<Drive>> FakeFileSystem::Drives() {
  if (OnDrives) OnDrives();
  std::lock_guard lock(mu_);
  return drives_;
}

void FakeFileSystem::Append(std::string_view path, std::string_view bytes) {
  std::lock_guard lock(mu_);
  nodes_.at(key(path)).data->append(bytes);
}

int FakeFileSystem::Overlaps() const {
  std::lock_guard lock(mu_);
  return overlaps_;
}

base::Result<std::string> FakeFileSystem::RealPath(std::string_view path) {
  std::lock_guard lock(mu_);
  return realLocked(path, 0);
}

base::Result<FileInfo> FakeFileSystem::Stat(std::string_view path) {
  std::lock_guard lock(mu_);
  if (UnreadableInfo.contains(key(path))) return base::Fail(sys("stat", path, 5));
  auto real = realLocked(path, 0);
  if (!real) return base::Fail(real.error());
  return infoLocked(*findLocked(*real));
}

base::Result<FileInfo> FakeFileSystem::Lstat(std::string_view path) {
  std::lock_guard lock(mu_);
  if (UnreadableInfo.contains(key(path))) return base::Fail(sys("lstat", path, 5));
  auto parent = realLocked(parentPath(path), 0);
  if (!parent) return base::Fail(parent.error());
  const node* n = findLocked(joinPath(*parent, baseName(path)));
  if (parentPath(path) == cleanPath(path)) n = findLocked(path);
  if (!n) return base::Fail(sys("lstat", path, 2));
  return infoLocked(*n);
}

base::Result<std::unique_ptr<File>> FakeFileSystem::OpenRead(std::string_view path) {
  if (BeforeOpen) BeforeOpen();
  node copy;
  {
    std::lock_guard lock(mu_);
    auto real = realLocked(path, 0);
    if (!real) return base::Fail(real.error());
    if (HeldOpenPaths.contains(lowerText(*real))) return base::Fail(sys("open", path, 32));
    copy = *findLocked(*real);
  }
  return std::unique_ptr<File>(std::make_unique<fakeFile>(this, std::move(copy), false));
}

base::Result<std::unique_ptr<File>> FakeFileSystem::CreateExclusive(std::string_view path) {
  if (BeforeOpen) BeforeOpen();
  node copy;
  {
    std::lock_guard lock(mu_);
    if (base::Error err = folderStillThereLocked(parentPath(path))) return base::Fail(err);
    const std::string made = cleanPath(path);
    if (findLocked(made)) return base::Fail(sys("open", path, 80));
    node n{.path = made, .data = std::make_shared<std::string>(), .attributes = 2};
    nodes_[key(made)] = n;
    copy = n;
  }
  return std::unique_ptr<File>(std::make_unique<fakeFile>(this, std::move(copy), true));
}

base::Result<Listing> FakeFileSystem::ReadDir(std::string_view path) {
  if (BeforeOpen) BeforeOpen();
  Listing listing;
  {
    std::lock_guard lock(mu_);
    auto real = realLocked(path, 0);
    if (!real) return base::Fail(codeOf(real.error()) == "invalid_path" ? real.error() : sys("readdir", path, 3));
    const node* dir = findLocked(*real);
    if (!dir->dir) return base::Fail(sys("readdir", path, 267));
    std::vector<DirEntry> out;
    const std::string parent = key(*real);
    for (const auto& [k, n] : nodes_) {
      if (k == parent || lowerText(parentPath(n.path)) != parent) continue;
      DirEntry e{baseName(n.path), n.link.empty() ? n.dir : n.linkDir, !n.link.empty()};
      // As the system's records do, but none for an entry whose information is unreadable.
      if (auto info = infoLocked(n)) e.Info = *info;
      out.push_back(std::move(e));
    }
    // The system's order is no order at all.
    std::reverse(out.begin(), out.end());
    listing = Listing{dir->path, std::move(out)};
  }
  if (AfterReadDir) AfterReadDir();
  return listing;
}

base::Error FakeFileSystem::Mkdir(std::string_view path) {
  if (BeforeOpen) BeforeOpen();
  std::lock_guard lock(mu_);
  if (base::Error err = folderStillThereLocked(parentPath(path))) return err;
  if (findLocked(path)) return sys("mkdir", path, 183);
  nodes_[key(path)] = node{.path = cleanPath(path), .dir = true};
  return {};
}

base::Error FakeFileSystem::Remove(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return sys("remove", path, 2);
  nodes_.erase(it);
  return {};
}

base::Error FakeFileSystem::moveLocked(std::string_view from, std::string_view to, bool replace) {
  auto src = nodes_.find(key(from));
  if (src == nodes_.end()) return sys("rename", from, 2);
  auto dst = nodes_.find(key(to));
  if (dst != nodes_.end()) {
    if (!replace) return sys("rename", to, 183);
    if (dst->second.dir) return sys("rename", to, 5);
    if (HeldOpenPaths.contains(key(to))) return sys("rename", to, 5);
  }
  node n = src->second;
  nodes_.erase(src);
  n.path = cleanPath(to);
  nodes_[key(to)] = n;
  return {};
}

bool FakeFileSystem::HeldOpen(std::string_view path) {
  std::lock_guard lock(mu_);
  return HeldOpenPaths.contains(key(path));
}

base::Error FakeFileSystem::RemoveExact(std::string_view path) { return Remove(path); }

base::Error FakeFileSystem::RenameExact(std::string_view from, std::string_view to) {
  if (BeforeRename) BeforeRename();
  std::lock_guard lock(mu_);
  return moveLocked(from, to, false);
}

base::Result<std::string> FakeFileSystem::RandomBytes(std::size_t n) {
  std::lock_guard lock(mu_);
  std::string out;
  ++random_;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((random_ >> (8 * (i % 8))) & 0xFF));
  return out;
}

}  // namespace fernlight::remotetools
