// The technician chat window: the conversation with its numbering and length
// limit, the cleaning rule for message texts, the View that every surface draws,
// the technician-typing indicator with its expiry, the reporting of the person's
// own typing, and the choice of surface with the hand-over from one to the other.
//
// A surface is what the person sees: the web surface (a child copy of this
// program showing the chat page) or the native Win32 window. The web surface is
// tried first; the native one is used when the web surface cannot start, and takes
// over with the whole conversation when the web surface stops working.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/brand/provider.h"
#include "internal/contract/json.h"

namespace fernlight::chatwin {

// The longest message, in code points.
inline constexpr std::size_t kMaxText = 2000;
// The most lines the conversation keeps.
inline constexpr std::size_t kMaxLines = 500;
// How long a technician-typing report keeps the indicator on.
inline constexpr base::Duration kTypingShownFor = std::chrono::seconds(5);
// The person's typing: reported again at most this often, and taken back after
// this long without a change to the input box.
inline constexpr base::Duration kTypingRepeat = std::chrono::seconds(2);
inline constexpr base::Duration kTypingIdle = std::chrono::seconds(4);

// One conversation line as the session glue hands it in.
struct Line {
  std::string Who;   // the author as given (not cleaned); "You" for the person's
  std::string Text;  // cleaned by Add
  bool Mine = false;
  bool System = false;              // a notice of the program itself, no author
  std::optional<base::SysTime> At;  // none: no time known
};

// How a chat window is opened. Start-up sets Host; the session glue the rest.
struct Options {
  brand::ProviderContext Provider;  // only its display name is read
  std::string Title;
  std::string Intro;
  std::string Technician;
  bool Recording = false;
  // One message of the person; true when it was taken. Called on a surface's thread.
  std::function<bool(std::string_view)> OnSend;
  // The person started or stopped typing.
  std::function<void(bool)> OnTyping;
  // The web surface's child: program path first, then its arguments; empty: none.
  std::vector<std::string> Host;
};

// An open chat window; every operation may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual void Add(const Line& line) = 0;
  // Ends the window for good; a second call does nothing.
  virtual void Close() = 0;
  // Brings the window up with the focus.
  virtual void Show() = 0;
  // The technician-is-typing indicator.
  virtual void Typing(bool on) = 0;
};

// One line of the view.
struct ViewLine {
  std::int64_t ID = 0;
  std::string Kind;  // "system", "you" or "them"
  std::string Who;
  std::string Text;
  std::string Time;  // "15:04" local time; empty when no time is known

  bool operator==(const ViewLine&) const = default;
};

// What a surface draws; the web surface sends it as JSON (ViewJSON).
struct View {
  std::string Title;
  std::string Technician;
  std::string Initials;
  std::string Company;
  bool Recording = false;
  std::string Intro;
  int MaxText = int(kMaxText);
  std::vector<ViewLine> Lines;

  bool operator==(const View&) const = default;
};

// What the person sees. Every operation returns at once; the surface does the
// work on its own thread or in its own process. None is called under the
// window's lock.
class surface {
 public:
  virtual ~surface() = default;
  // Visible without taking the focus, flashing until the person turns to it.
  virtual void attention() = 0;
  virtual void close() = 0;
  // The whole view and the whole conversation each time; the surface finds what is new.
  virtual void render(const View& view, const std::vector<Line>& lines) = 0;
  virtual void show() = 0;
  virtual void typing(bool on) = 0;
};

// Starts a one-shot timer that runs fire once d has passed; the result stops it
// and says whether it was still pending. fire runs on the clock's timer task and
// only queues or posts work.
using stopFunc = std::function<bool()>;
using afterFunc = std::function<stopFunc(base::Duration d, std::function<void()> fire)>;
afterFunc afterOn(std::shared_ptr<base::Clock> clock);

// The person's typing as seen in the native input box: "typing" at most every
// 2 s while it changes, taken back 4 s after the last change, on sending or when
// the box becomes empty.
class typingReporter : public std::enable_shared_from_this<typingReporter> {
 public:
  typingReporter(std::function<void(bool)> emit, std::shared_ptr<base::Clock> now, afterFunc after);
  typingReporter(const typingReporter&) = delete;
  typingReporter& operator=(const typingReporter&) = delete;

  // The input box holds text (true) or became empty (false). The reporter must
  // be held by a shared_ptr: its idle timer holds it weakly.
  void changed(bool on);
  void off();
  // Like off, but reports nothing.
  void stop();

 private:
  void idleFor(std::uint64_t gen);
  // Stops the idle timer and clears on; whether it had been on.
  bool reset();

  const std::function<void(bool)> emit_;
  const std::shared_ptr<base::Clock> now_;
  const afterFunc after_;
  std::mutex mu_;
  bool on_ = false;
  base::MonoTime lastOn_{};
  std::uint64_t gen_ = 0;
  stopFunc idle_;
};

// A kept line with its number.
struct numbered {
  std::int64_t id = 0;
  Line line;
};

class window;
struct openers;
// Opens the native surface for w, waiting until its window exists.
using nativeOpener = std::function<base::Result<std::shared_ptr<surface>>(const std::shared_ptr<window>& w)>;
// Starts the web surface's child; true when it runs and has been installed
// through startWaiting.
using webStarter = std::function<bool(const std::shared_ptr<window>& w, const std::vector<std::string>& host)>;

// The one implementation of Window.
class window final : public Window, public std::enable_shared_from_this<window> {
 public:
  // after starts the typing timers, clock is the person's typing reporter's.
  static std::shared_ptr<window> make(Options opts, afterFunc after, std::shared_ptr<base::Clock> clock,
                                      nativeOpener native);
  ~window() override;

  void Add(const Line& line) override;
  void Close() override;
  void Show() override;
  void Typing(bool on) override;

  // For the surfaces. The web surface: startWaiting once its child runs, ready at
  // its first "ready", failed when its child's output ended while it was open.
  void startWaiting(std::shared_ptr<surface> s);
  void ready(const surface* s);
  void failed(const surface* s);
  // The person sends text; true when it went to OnSend and was taken.
  bool send(std::string_view text);
  // The person's typing as the web page reports it (paced by the page).
  void personTyping(bool on);
  // The native input box became non-empty (true) or empty (false).
  void inputChanged(bool on);
  // The current view and conversation; snapshotLocked takes the lock, snapshot
  // expects the caller to hold it.
  std::pair<View, std::vector<Line>> snapshotLocked();
  std::pair<View, std::vector<Line>> snapshot() const;

  const Options& options() const { return opts_; }
  // The clock the window was made with, for its surfaces' timing.
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

 private:
  friend base::Result<std::shared_ptr<Window>> openWith(Options opts, const openers& with);
  window(Options opts, afterFunc after, nativeOpener native);
  void install(std::shared_ptr<surface> s);
  void typingExpired(std::uint64_t gen);
  // Renders snap, taken under mu_ at revision rev, on s, then again with the
  // newest state for as long as the conversation changed meanwhile.
  void renderNewest(const std::shared_ptr<surface>& s, std::pair<View, std::vector<Line>> snap, std::uint64_t rev);
  // Shows the technician typing (or not) on s, then again for as long as the
  // state changed meanwhile, so that the surface ends with the newest.
  void typingNewest(const std::shared_ptr<surface>& s, bool on);

  const Options opts_;
  mutable std::mutex mu_;
  std::vector<numbered> lines_;
  std::int64_t next_ = 0;
  std::uint64_t rev_ = 0;  // counts the changes to lines_
  std::shared_ptr<surface> cur_;
  bool waiting_ = false;
  bool shown_ = false;
  bool notice_ = false;
  bool closed_ = false;
  bool techTyping_ = false;
  std::uint64_t typingGen_ = 0;
  stopFunc typingStop_;
  const afterFunc after_;
  std::shared_ptr<typingReporter> reporter_;  // set by make, then never changed
  std::shared_ptr<base::Clock> clock_;        // set by make, then never changed
  const nativeOpener native_;
};

// How Open finds its surfaces and time; tests replace them.
struct openers {
  std::shared_ptr<base::Clock> clock;
  nativeOpener native;
  webStarter web;
};
// The real ones: the system clock, openNative and startWeb.
openers defaultOpeners();
base::Result<std::shared_ptr<Window>> openWith(Options opts, const openers& with);

// With a Host, the web surface through that child first; without one, or when it
// cannot start, the native window. Fails only with the native window's error.
base::Result<std::shared_ptr<Window>> Open(Options opts);

// The native surface (a Win32 window of its own thread), hidden until the first
// show or attention.
base::Result<std::shared_ptr<surface>> openNative(const std::shared_ptr<window>& w);
// The web surface: the chat host child started from host; false when nothing
// was started.
bool startWeb(const std::shared_ptr<window>& w, const std::vector<std::string>& host);

// The rule for every message text (and author name before it is shown): invalid
// UTF-8 dropped, CR LF made LF, control characters but LF and TAB dropped, the
// bidirectional overrides and isolates dropped, white space trimmed, at most
// 2000 code points.
std::string Clean(std::string_view text);
// An author's name as shown: cleaned like a message, with its line breaks and
// tabs made spaces, so that a name from the gateway stays on its own line and
// cannot forge a line of the person's.
std::string cleanName(std::string_view name);
// The avatar letters: the first letter of the first and last words, upper-cased;
// "?" without a letter.
std::string Initials(std::string_view name);
// The technician's display name: the cleaned name, or "Your technician".
std::string technicianName(const Options& opts);
// The plain text of the native transcript: the intro alone when there are no
// lines, else the lines with CR LF line ends and an empty line between entries.
std::string Transcript(std::string_view intro, const std::vector<Line>& lines);
// "15:04" in the computer's local time.
std::string localClock(base::SysTime t);
View buildView(const std::vector<numbered>& lines, const Options& opts);
// The view as the web surface sends it; every key is always written.
contract::Value ViewJSON(const View& view);

}  // namespace fernlight::chatwin
