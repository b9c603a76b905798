// The file system the files area works on: drives, real paths and the calls
// the file operations make. The Windows form is in file_system_windows.cpp;
// tests use the in-memory fake of fake_file_system.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::remotetools {

struct Drive {
  std::string Name;  // the root, such as C:\ .
  std::string Type;  // removable, fixed, network, optical, ram or unknown
  std::string Label;
  std::uint64_t TotalBytes = 0;
  std::uint64_t FreeBytes = 0;
};

// What the system says of one path.
struct FileInfo {
  bool Dir = false;
  bool Regular = false;    // a plain file (not a device, pipe or the like)
  bool Symlink = false;    // the entry itself is a symbolic link
  bool Irregular = false;  // another kind of reparse point or special entry
  std::int64_t Size = 0;
  base::SysTime Modified{};
  std::optional<std::uint32_t> WinAttributes;  // the Windows attribute bits, where there are some
};

struct DirEntry {
  std::string Name;
  bool Dir = false;      // the entry's own kind
  bool Symlink = false;  // a symbolic link (its target's kind is asked separately)
  // What Lstat would say of the entry, from the folder's own records where
  // they hold it: the entry of the folder that was read, whatever its name
  // leads to by the time it is shown.
  std::optional<FileInfo> Info;
};

// One open file. Not thread-safe: each is used by one transfer step at a time.
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes; 0 at the end of the file.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual base::Error Write(std::string_view bytes) = 0;
  // Moves to offset from the file's start.
  virtual base::Error Seek(std::int64_t offset) = 0;
  // Flushes what was written to the disk.
  virtual base::Error Sync() = 0;
  virtual base::Result<FileInfo> Info() = 0;
  // Where the open file is now, as RealPath names it (links, junctions and
  // short names resolved): a path judged before the open may since have come
  // to lead elsewhere, so callers judge this one again.
  virtual base::Result<std::string> Path() = 0;
  // The upload's end, through this handle: the file stops being hidden, then
  // moves onto to, replacing what is there only with replace (an existing
  // to then makes it fail and is left as it was). Either step's failure is
  // returned; the file stays where it was when the move failed.
  virtual base::Error Commit(std::string_view to, bool replace) = 0;
  // The upload given up: the file is deleted through this handle, so what goes
  // is the file that was written whatever its name leads to by then, and the
  // file is closed.
  virtual base::Error Discard() = 0;
  // Idempotent; the destructor closes too.
  virtual base::Error Close() = 0;
};

// One folder's entries, read through one handle.
struct Listing {
  std::string Path;  // where the opened folder is, as File::Path says it
  std::vector<DirEntry> Entries;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Attribute words of the Windows attribute bits: readonly, hidden, system,
  // archive, reparse_point, compressed, encrypted, offline.
  virtual std::vector<std::string> Attributes(std::string_view path, const FileInfo& info);
  virtual base::Result<std::vector<Drive>> Drives() = 0;
  // Every call that takes a path refuses one on a network drive, or leading
  // to a share, with "invalid_path" before anything is opened on it (a drive
  // that does not answer would hold the call for minutes); what is opened on
  // a remote volume all the same (a way there not seen before) is refused
  // alike once opened.

  // The final, link-free form of an existing path.
  virtual base::Result<std::string> RealPath(std::string_view path) = 0;

  // Shares reading, writing and deleting, so the person can still delete,
  // rename or save over a file that is being downloaded.
  virtual base::Result<std::unique_ptr<File>> OpenRead(std::string_view path) = 0;
  // A new file, write-only, failing when anything is there; readable and
  // writable by its owner alone, and kept out of the person's sight until
  // Commit. Made only while its folder is still the one at path's parent.
  virtual base::Result<std::unique_ptr<File>> CreateExclusive(std::string_view path) = 0;
  // Following links, and of the entry itself.
  virtual base::Result<FileInfo> Stat(std::string_view path) = 0;
  virtual base::Result<FileInfo> Lstat(std::string_view path) = 0;
  virtual base::Result<Listing> ReadDir(std::string_view path) = 0;
  // Made only while its folder is still the one at path's parent.
  virtual base::Error Mkdir(std::string_view path) = 0;
  // Deletes a file (the upload's temporary file).
  virtual base::Error Remove(std::string_view path) = 0;
  // Whether another program holds the existing file open without sharing.
  virtual bool HeldOpen(std::string_view path) = 0;
  // Deletes and renames the entry itself (a link, not its target), failing
  // with "path_changed" when the path no longer leads to what was checked.
  virtual base::Error RemoveExact(std::string_view path) = 0;
  virtual base::Error RenameExact(std::string_view from, std::string_view to) = 0;
  // n bytes from the system's secure random source.
  virtual base::Result<std::string> RandomBytes(std::size_t n) = 0;
};

// The Windows file system (file_system_windows.cpp; file_system_windows.h
// makes one with other calls about its volumes, for tests).
std::shared_ptr<FileSystem> NewWindowsFileSystem();

}  // namespace fernlight::remotetools
