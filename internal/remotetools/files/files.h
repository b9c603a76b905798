// The files area of a session: drives, listings, new folders, deleting and
// renaming one entry, and chunked downloads and uploads checked by SHA-256,
// over the host's file system.
//
// Locks. stepMu_ keeps a transfer step and UploadPosition or ResumeDownload
// from running together; mu_ guards the transfer table, the id counter, the
// closed flag and what Close, "download_close" and "upload_abort" set aside
// (those two take their transfer out of the table at once, on the caller's
// thread, and leave its file to the step worker, which may still be using it). mu_ is taken under the session's lock
// (Held) and is never held while the file system, emit or the session is
// called. Order: stepMu_, the session's lock, mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/sha256.h"
#include "internal/remotetools/files/file_system.h"
#include "internal/remotetools/protocol/area.h"
#include "internal/remotetools/protocol/session.h"

namespace fernlight::remotetools {

// The most transfers open at once.
inline constexpr std::size_t kMaxTransfers = 4;
// Download positions whose digest is kept, so that a resume to one of them
// reads nothing again: more than a viewer has chunks in flight.
inline constexpr std::size_t kDigestMarks = 32;

class FileArea final : public Area {
 public:
  explicit FileArea(SessionState& s);
  // Drops what transfers remain, with their files and temporary files.
  ~FileArea() override;

  // The bytes an open upload has received, and whether it is open.
  std::pair<std::int64_t, bool> UploadPosition(std::int64_t transferID);
  // Rewinds an open download to offset (at most what it has sent). A failure
  // leaves the download as it was.
  base::Error ResumeDownload(std::int64_t transferID, std::int64_t offset);
  // Whether a transfer with that id is open.
  bool TransferOpen(std::int64_t transferID) const;
  // Drops the transfer at once, for emit while it answers a transfer step (on
  // the step worker, whose step is done with the transfer by then).
  void DropFromReply(std::int64_t transferID) { dropTransfer(transferID); }

  std::optional<Lane> LaneOf(std::string_view op) const override;
  base::Error Check(const Request& r) const override;
  std::optional<contract::Value> Handle(const Request& r, bool admin, std::uint64_t ticket) override;
  bool Close() override;
  void Sweep() override;
  bool Held() const override;
  void Abandon() override;

 private:
  struct transfer {
    std::int64_t id = 0;
    bool download = false;
    std::unique_ptr<File> file;
    std::string path;
    std::string tmp;
    std::int64_t size = 0;
    std::int64_t next = 0;
    std::unique_ptr<base::RunningDigest> hash;
    // Download only: the last chunk read, its storage kept for the next.
    std::string chunk;
    // Download only: the digest at the ends of the last chunks sent, oldest first.
    std::deque<std::pair<std::int64_t, std::unique_ptr<base::RunningDigest>>> marks;
    bool replace = false;
    bool finished = false;
    // Out of the table for good (closed, or the session closed): a step still
    // working on it stops where it can, and never puts it back.
    std::atomic<bool> closed{false};
  };
  using reply = std::optional<contract::Value>;

  // On the step worker, under stepMu_.
  reply handleStep(const Request& r, std::uint64_t ticket);
  base::Result<std::string> resolve(std::string_view path, int mode);
  base::Result<std::pair<std::string, bool>> resolveEntry(std::string_view path, int mode);
  bool isLink(std::string_view path, const FileInfo& info);
  base::Result<std::string> resolveFolder(std::string_view path);
  reply drives(const Request& r);
  reply listDir(const Request& r);
  reply mkdir(const Request& r);
  reply remove(const Request& r);
  reply rename(const Request& r);
  reply downloadOpen(const Request& r);
  // Sends its reply itself: the download moves on only once it went.
  reply downloadChunk(const Request& r, std::uint64_t ticket);
  reply uploadOpen(const Request& r);
  reply uploadChunk(const Request& r);
  reply uploadFinish(const Request& r);
  // Sends an open's success itself: a transfer whose id never reached the
  // viewer is closed at once.
  reply deliverOpen(reply out, std::uint64_t ticket);
  // "download_close" and "upload_abort": out of the table now, dropped on the
  // step worker.
  void closeSoon(std::int64_t id);
  base::Result<std::int64_t> addTransfer(std::shared_ptr<transfer> t);
  std::shared_ptr<transfer> getTransfer(std::int64_t id, bool download);
  void dropTransfer(std::int64_t id);
  void drop(transfer& t);

  SessionState& s_;
  const Host& host_;
  FileSystem* const fs_;  // the host's; null without one
  const base::Hasher hasher_;  // the transfers' SHA-256

  std::mutex stepMu_;  // one transfer step at a time
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<transfer>> transfers_;
  std::int64_t nextTransfer_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<transfer>> dropping_;  // set aside, for the step worker
};

// The members of a file request beyond those every request has (the
// area's check); nothing for the requests of other areas.
base::Error checkFileRequest(const Request& r);

// The factory of the files area, for Host::Areas.
std::unique_ptr<Area> NewFileArea(SessionState& s);

}  // namespace fernlight::remotetools
