// The session-data handler: the technicians' data-channel texts that are not
// screen or input control. Clipboard text both ways, typing indicators, and the
// capability text a viewer gets after its hello.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/contract/json.h"
#include "internal/remotetools/files/files.h"
#include "internal/remotetools/protocol/session.h"
#include "internal/sessiondata/activity.h"
#include "internal/sessiondata/clipboard.h"

namespace fernlight::sessiondata {

// What the session allows; fixed once the handler is made.
struct Modes {
  bool Clipboard = false;
  bool Files = false;
  bool FilesAdmin = false;
  bool NoUpload = false;  // also forbids new folders, renames and deletes
  bool NoDownload = false;
  std::int64_t MaxFileBytes = 0;
  bool NoFileChanges = false;  // rename and delete are not offered at all
  bool Chat = false;           // typing indicators are relayed

  // MaxFileBytes when it lies in 1..4 GiB - 1, else 4 GiB.
  std::int64_t maxFile() const;
};

// A starting folder of the file panel.
struct Place {
  std::string Name;
  std::string Path;
};

// Every callback may be empty.
struct Config {
  sessiondata::Modes Modes;
  // Succeeds only for a participant holding an unexpired input lease.
  std::function<base::Error(std::string_view participant)> Allows;
  // True while the secure desktop (lock screen, sign-in, elevation prompt) shows.
  std::function<bool()> Secure;
  std::shared_ptr<sessiondata::Clipboard> Clipboard;
  // Remote-tools hosts for the user's and the admin locations; none: not served here.
  std::shared_ptr<const remotetools::Host> UserFiles;
  std::shared_ptr<const remotetools::Host> AdminFiles;
  // The file panel's starting folders.
  std::function<std::vector<Place>()> Places;
  // Messages this computer cannot serve itself; returns whether it took one.
  std::function<bool(std::string_view participant, std::string_view raw)> Forward;
  // One data-channel text to one viewer; an error when it did not go.
  std::function<base::Error(std::string_view participant, std::string_view text)> Send;
  std::function<void(const Activity&)> Report;
  std::string NoUserReason;
  std::function<void(std::string_view participant, bool on)> ShowTyping;
  std::shared_ptr<base::Clock> Clock;
  base::Logger Log;
};

// The longest text the handler takes from a viewer.
inline constexpr std::size_t kMaxMessage = 65536;
// Clipboard limits: the whole text, and one base64-decoded piece of it.
inline constexpr std::size_t kMaxClipboard = 1048576;
inline constexpr std::size_t kClipPiece = 32768;
inline constexpr int kMaxClipParts = 32;

// One incoming text, strictly read.
struct message {
  std::string T;
  std::int64_t ID = 0;
  std::int64_t Part = 0;
  std::int64_t Parts = 0;
  std::string Data;
  bool Admin = false;
  std::string_view Req;  // raw JSON of "req", inside the text read
  // "req" as read, inside the tree given to parse; null from parse(raw).
  const contract::Value* ReqTree = nullptr;
  std::optional<bool> On;
};

// Reads one text as a message of the handler's kinds; the error's text is the
// refusal reason sent back.
base::Result<message> parse(std::string_view raw);
// The same for a text read strictly already, as tree.
base::Result<message> parse(std::string_view raw, const contract::Value& tree);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(Config cfg);

  // Takes one text from viewer from. False when it is none of the handler's
  // kinds (the caller then reads it as a viewer control message), true
  // otherwise whatever came of it.
  bool Handle(std::string_view from, std::string_view raw);
  // The "data_caps" text for a viewer that said hello.
  std::string Caps() const;
  // The person's typing in the chat window, for the technicians who watch it.
  void PersonTyping(bool on);
  // A viewer left: its unfinished clipboard upload goes at once, since no
  // later piece of it can come, and so do its file sessions, with their
  // threads, unless they keep transfers for a resume (until those go).
  void ViewerGone(std::string_view participant);
  // Ends the handler, waiting for the file sessions' work within one bound
  // (kCloseWait) for all of them; later calls return at once.
  void Close();
  // Whether participant has a clipboard upload under way; for tests.
  bool Uploading(std::string_view participant) const;
  // The file sessions kept, for the viewers here and those whose transfers
  // wait for them; for tests.
  std::size_t FileSessions() const;
  // The transfers the file sessions know as open, whose names their reports
  // give; for tests.
  std::size_t OpenTransfers() const;

  explicit Handler(Config cfg);
  // Lets go of the file sessions: their idle workers end at once, and what
  // still runs (a disk that does not answer) is left to their reaper.
  ~Handler();

 private:
  struct clipPut {
    std::int64_t id = 0;
    std::int64_t parts = 0;
    std::int64_t got = 0;
    std::string buf;
  };
  struct techTyping {
    bool on = false;
    std::optional<base::MonoTime> lastOn;
  };

  void refuse(std::string_view to, std::string_view kind, std::int64_t id, bool admin, std::string_view code,
              std::string_view reason);
  bool refuseFile(std::string_view to, const message& m, std::string_view code, std::string_view reason);
  // A text whose loss the viewer gets over (a refusal, a relayed indicator).
  void send(std::string_view to, std::string text);
  base::Error trySend(std::string_view to, std::string_view text);
  void forward(std::string_view from, std::string_view raw, const message& m);
  void report(const Activity& a);
  // Empty code when allowed.
  std::pair<std::string_view, std::string_view> check(std::string_view from, const message& m);
  void clipPutPiece(std::string_view from, const message& m);
  void clipGet(std::string_view from, const message& m);
  void typingRelay(std::string_view from, std::string_view raw);
  bool passTyping(std::string_view from, bool on);
  void watch(std::string_view from);

  // The file panel (file_gate.cpp).
  struct fileReq {
    std::string Op;
    std::int64_t ID = 0;
    std::int64_t TransferID = 0;
    std::int64_t Offset = 0;
    std::string Name;
    std::int64_t Size = 0;
    std::string Path;
    std::string NewName;
  };
  struct transferInfo {
    std::string name;
    std::int64_t size = 0;
    bool download = false;
  };
  // One viewer's remote-tools session for one kind of location.
  // Its session's callback holds it (and the handler) only while it runs, so
  // either may go meanwhile, on that thread too.
  struct fileSession {
    bool admin = false;
    std::string by;
    std::mutex pmu;
    std::map<std::uint64_t, fileReq> pending;   // by ticket; guarded by pmu
    std::map<std::int64_t, transferInfo> open;  // by transfer id; guarded by the handler's mu_
    remotetools::FileArea* files = nullptr;     // s's files area, its only one
    // The last download chunk's text, its storage kept for the next one's.
    std::mutex outMu;
    std::string out;  // guarded by outMu; taken out while it is sent
    // Last, so that it goes first: its workers end before the rest of this.
    remotetools::SessionPtr s;
  };
  void file(std::string_view from, std::string_view raw, const message& m);
  // The viewer's request id, when req is an object with one of at least 1.
  static std::optional<std::int64_t> fileRequestID(const message& m);
  std::pair<std::string, std::string> fileRule(const fileReq& r) const;
  std::shared_ptr<fileSession> fileSessionFor(std::string_view from, bool admin, const remotetools::Host& host);
  // What a reply is sent as, and what is done once it went.
  struct observed {
    std::optional<contract::Value> replaced;  // sent instead of the reply
    std::function<void()> sent;               // may be empty
    std::function<void()> unsent;             // done when it did not go; may be empty
  };
  std::function<void()> forgetOpen(fileSession& fs, std::int64_t transferID);
  observed observe(fileSession& fs, const contract::Value& reply, std::uint64_t ticket);
  base::Error sendFileResult(std::string_view to, bool admin, const contract::Value& body);
  // A download chunk's result, its bytes encoded straight into the session's
  // own text buffer: the same text as sendFileResult's of the chunk's reply.
  base::Error sendChunkResult(fileSession& fs, const remotetools::ChunkReply& reply);
  // Emit and EmitChunk together: a reply as observed, sent, and what follows.
  base::Error emitFile(fileSession& fs, const contract::Value& reply, std::uint64_t ticket,
                       const remotetools::ChunkReply* chunk);
  void closeFiles(std::vector<std::shared_ptr<fileSession>> sessions);
  // Takes the file sessions out of the table, and lets go of them.
  void forgetFiles(std::vector<std::shared_ptr<fileSession>> sessions);

  const Config cfg_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, clipPut, std::less<>> clipIn_;
  std::map<std::string, techTyping, std::less<>> typing_;
  std::vector<std::string> watchers_;  // at most 16, most recent last
  bool personOn_ = false;
  base::MonoTime personAt_{};
  std::map<std::string, std::shared_ptr<fileSession>, std::less<>> files_;
  std::vector<std::shared_ptr<fileSession>> closedFiles_;  // their workers end with the handler
  std::atomic<std::uint64_t> lastTicket_{0};
};

}  // namespace fernlight::sessiondata
