// An in-memory file system with Windows paths, for tests of the file
// operations: folders, files (also very large ones whose bytes are made up as
// they are read), links and junctions, drives, and faults to inject.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/remotetools/files/file_system.h"

namespace fernlight::remotetools {

class FakeFileSystem final : public FileSystem {
 public:
  FakeFileSystem();

  // Set-up. Paths are clean Windows paths; parents must exist.
  void AddDir(std::string_view path);
  void AddFile(std::string_view path, std::string content);
  // A file of size bytes whose byte at offset i is FakeByte(i).
  void AddBigFile(std::string_view path, std::int64_t size);
  static char FakeByte(std::int64_t offset) { return static_cast<char>((offset * 7 + 3) % 251); }
  // A symbolic link or junction at path leading to target (any path, a share
  // too); folder says what kind of entry the link itself is.
  void AddLink(std::string_view path, std::string_view target, bool folder);
  // Adds bytes to the end of an existing file (also while it is open).
  void Append(std::string_view path, std::string_view bytes);
  void SetAttributes(std::string_view path, std::uint32_t bits);
  void SetDrives(std::vector<Drive> drives) { drives_ = std::move(drives); }

  // Faults.
  std::set<std::string> HeldOpenPaths;   // held open without sharing (lower case)
  std::set<std::string> UnreadableInfo;  // Lstat and Stat fail with access denied (lower case)
  std::int64_t ReadFailsAt = -1;         // a read that reaches this offset fails (error 33)
  std::uint32_t WriteFails = 0;          // writes fail with this Windows error
  std::uint32_t SeekFails = 0;           // seeks fail with this Windows error
  std::uint32_t RevealFails = 0;         // Commit's clearing of the hidden bit fails with this Windows error
  std::function<void()> BeforeRename;    // runs just before Commit or RenameExact moves anything
  // Runs first in OpenRead, CreateExclusive, ReadDir and Mkdir, outside the lock:
  // the moment between a path's judgement and its open.
  std::function<void()> BeforeOpen;
  std::function<void()> AfterReadDir;  // runs last in ReadDir, outside the lock
  std::function<void()> OnDrives;      // runs first in Drives, outside the lock (may block or throw)
  // Runs first in every read of an open file with its position and length,
  // outside the lock (may block: a slow disk).
  std::function<void(std::int64_t at, std::size_t n)> OnRead;
  // Runs first as an upload's temporary file is discarded, outside the lock (may
  // block: a disk that does not answer).
  std::function<void()> OnDiscard;
  // Calls into open files that overlapped another file call (should stay 0).
  int Overlaps() const;

  // Inspection.
  bool Exists(std::string_view path) const;
  std::string Content(std::string_view path) const;
  // Paths of every entry whose name begins ".vor-upload-".
  std::vector<std::string> TempFiles() const;
  int OpenFiles() const;

  base::Result<std::vector<Drive>> Drives() override;
  base::Result<std::string> RealPath(std::string_view path) override;
  base::Result<std::unique_ptr<File>> OpenRead(std::string_view path) override;
  base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view path) override;
  base::Result<FileInfo> Stat(std::string_view path) override;
  base::Result<FileInfo> Lstat(std::string_view path) override;
  base::Result<Listing> ReadDir(std::string_view path) override;
  base::Error Mkdir(std::string_view path) override;
  base::Error Remove(std::string_view path) override;
  bool HeldOpen(std::string_view path) override;
  base::Error RemoveExact(std::string_view path) override;
  base::Error RenameExact(std::string_view from, std::string_view to) override;
  base::Result<std::string> RandomBytes(std::size_t n) override;

  struct node {
    std::string path;  // as first written
    bool dir = false;
    std::string link;  // target, for a link
    bool linkDir = false;
    std::shared_ptr<std::string> data;
    std::int64_t bigSize = -1;
    std::uint32_t attributes = 0;
  };

 private:
  friend class fakeFile;
  // The real path of path with the lock held; every link on the way followed.
  base::Result<std::string> realLocked(std::string_view path, int depth) const;
  base::Result<FileInfo> infoLocked(const node& n) const;
  const node* findLocked(std::string_view path) const;
  base::Error folderStillThereLocked(std::string_view folder) const;
  base::Error moveLocked(std::string_view from, std::string_view to, bool replace);

  mutable std::mutex mu_;
  std::map<std::string, node> nodes_;  // by lower-case path
  std::vector<Drive> drives_;
  std::uint64_t random_ = 0;
  int open_ = 0;
  int inFile_ = 0;
  int overlaps_ = 0;
};

}  // namespace fernlight::remotetools
