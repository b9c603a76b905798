// Test helpers for the session driver: a fake screen media and chat window that
// write into a journal, a scripted gateway connection with a small gateway
// behind it, and a tap on a real connection through which tests script the
// development server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/chat/chat.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "cmd/kt-fernlight/gateway/gateway_link.h"
#include "cmd/kt-fernlight/session/callback_gate.h"
#include "cmd/kt-fernlight/session/media.h"
#include "internal/base/chan.h"
#include "internal/base/thread.h"

namespace fernlight::app::testing {

// "media.Close" (once), "media.Control: holder|until", "media.Signal: from|payload",
// "media.PersonTyping: on|off". It keeps the promise of Close through a gate and
// checks it: a callback into the driver made through callBack after Close has
// returned fails the test. With race set, a thread of its own calls back over and
// over from the start until Close, as a real media's threads would.
class fakeMedia final : public Media, public PersonTypingMedia {
 public:
  fakeMedia(journal& j, SignalSender send, MediaRequest req, bool race = false);
  ~fakeMedia() override;
  void Close() override;
  void Control(std::string_view holder, std::string_view until) override;
  void Signal(std::string_view from, std::string_view payload) override;
  void PersonTyping(bool on) override;

  // Every callback once, as the media would from one of its threads: the send
  // function, Report, ReportFeature and ShowTyping (when given). False, calling
  // nothing, once the media is closed.
  bool callBack();
  // How many callBack rounds ran in all.
  int rounds() const { return rounds_.load(); }

  // What the driver gave, as given (a test may call them directly).
  const SignalSender send;
  const MediaRequest req;

 private:
  void check(const char* what) const;

  journal& j_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeReturned_{false};
  std::atomic<int> rounds_{0};
  callbackGate gate_;
  base::Thread racer_;  // last: it goes first
};

// Makes fakeMedia ("media.Start"), keeping each in made; fails with fail when set.
// With race set, each media races its callbacks with Close.
struct fakeMediaFactory {
  journal& j;
  base::Error fail;
  bool race = false;
  std::mutex mu;
  std::vector<std::shared_ptr<fakeMedia>> made;

  MediaFactory factory();
  std::shared_ptr<fakeMedia> last();
};

// "chat.Add: name|text" (" (mine)" for the person's), "chat.Show", "chat.Typing: on|off", "chat.Close".
class fakeChatWindow final : public Window {
 public:
  fakeChatWindow(journal& j, Options o) : options(std::move(o)), j_(j) {}
  void Add(const Line& line) override;
  void Show() override { j_.add("chat.Show"); }
  void Typing(bool on) override { j_.add(on ? "chat.Typing: on" : "chat.Typing: off"); }
  void Close() override { j_.add("chat.Close"); }

  const Options options;
  std::vector<Line> lines() const;

 private:
  journal& j_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Opens fakeChatWindow ("chat.Open"), keeping the last; fails with fail when set.
// onOpen runs inside the opening, as a surface that starts working at once would.
struct fakeChatOpener {
  journal& j;
  base::Error fail;
  std::function<void(const Options&)> onOpen;
  std::mutex mu;
  std::shared_ptr<fakeChatWindow> window;

  OpenChatFunc opener();
  std::shared_ptr<fakeChatWindow> last();
};

// A gateway connection played by the test: what the driver sends is written into
// the journal ("conn<n>.Send: <json>") and handed to onSend; what it receives is
// pushed by the test or by onSend.
class scriptedConn final : public conn {
 public:
  scriptedConn(journal& j, int n) : j_(j), n_(n) {}

  base::Error Send(const base::Context& ctx, const contract::Value& msg) override;
  base::Result<serverMsg> Recv(const base::Context& ctx) override;
  void Close(std::string_view reason) override;

  // A message as the gateway would send it (a JSON text), or the error that ends the reader.
  void push(std::string_view json);
  void fail(base::Error err);

  std::function<void(scriptedConn&, const contract::Value&)> onSend;

 private:
  journal& j_;
  const int n_;
  base::Chan<base::Result<serverMsg>> in_{256};
};

// The gateway's part of the handshake for onSend: hello gets the brand envelope
// of session (provider "Dev Support Ltd"), provider_brand_ready gets ready (with
// extra members spliced in), a granted consent gets active and then afterActive.
// A type in endedOn is answered with "ended" instead.
struct gatewayScript {
  std::string session;
  std::string company = "Dev Support Ltd";
  std::string readyExtra;  // e.g. R"(,"resumed":true)"
  std::vector<std::string> afterActive;
  std::vector<std::string> afterReady;  // pushed after ready (a reconnection)
  std::string endedOn;
  std::string answerConsent;  // pushed in place of active when not empty
  bool answerHello = true;
  bool answerBrandReady = true;

  void operator()(scriptedConn& c, const contract::Value& msg) const;
};

// The brand envelope and a plain ready for session.
std::string brandEnvelope(std::string_view session, std::string_view displayName = "Dev Support Ltd");
std::string readyMessage(std::string_view session, std::string_view extra = "",
                         std::string_view company = "Dev Support Ltd");

// A real connection with a tap: sends go through after beforeSend has seen them,
// and closes are written into the journal ("tap<n>.Close: reason").
class tapConn final : public conn {
 public:
  tapConn(journal& j, int n, std::shared_ptr<conn> real) : j_(j), n_(n), real_(std::move(real)) {}
  base::Error Send(const base::Context& ctx, const contract::Value& msg) override;
  base::Result<serverMsg> Recv(const base::Context& ctx) override { return real_->Recv(ctx); }
  void Close(std::string_view reason) override;

  // Sends a scripting message of the development server straight on the connection.
  base::Error script(const contract::Value& msg);
  // Runs with the type of each message before it goes out.
  std::function<void(tapConn&, std::string_view type)> beforeSend;

 private:
  journal& j_;
  const int n_;
  std::shared_ptr<conn> real_;
};

// {"type":"devserver_send","raw":json}: the server sends json on this connection.
contract::Value serverSends(std::string_view json);

}  // namespace fernlight::app::testing
