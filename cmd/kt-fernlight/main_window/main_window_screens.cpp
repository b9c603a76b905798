// The UI operations: each queues its screen to the UI thread and, where it needs
// an answer, waits on a one-slot queue of its own that the buttons fill without
// blocking (a second press while an answer waits is dropped).
#include <atomic>
#include <mutex>

#include "cmd/kt-fernlight/main_window/main_window.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace fernlight::app {
namespace {

// Stands for a code screen closed without a code; the code box cannot produce it.
const std::string kCancelMark(1, '\0');

constexpr base::Duration kFinishWait = std::chrono::seconds(20);
constexpr base::Duration kFinishGone = std::chrono::seconds(3);

}  // namespace

WindowScreens::WindowScreens(std::shared_ptr<uiSurface> surface, std::shared_ptr<base::Clock> clock)
    : surface_(std::move(surface)), clock_(clock ? std::move(clock) : base::RealClock()) {}

std::optional<std::string> WindowScreens::AskCode(const base::Context& ctx, std::string_view note) {
  auto answer = std::make_shared<base::Chan<std::string>>(1);
  uiSurface* s = surface_.get();
  s->Do([s, answer, text = codeText(note)] {
    Screen sc;
    sc.text = text;
    sc.showCode = true;
    sc.buttons = {{"Connect", [s, answer] { answer->TrySend(s->EditText()); }},
                  {"Close", [answer] { answer->TrySend(kCancelMark); }}};
    sc.defaultIndex = 0;
    sc.closeAct = [answer] { answer->TrySend(kCancelMark); };
    s->Step(sc);
    s->BringForward();
  });
  std::optional<std::string> got;
  // A window that has gone can answer nothing more: that counts as closed.
  const std::size_t which =
      base::Select({base::RecvCase(*answer, got), base::DoneCase(ctx), base::LatchCase(s->Done())});
  if (which != 0 || !got || *got == kCancelMark) return std::nullopt;
  return got;
}

void WindowScreens::Status(std::string_view text) {
  uiSurface* s = surface_.get();
  s->Do([s, text = std::string(text)] {
    Screen sc;
    sc.text = text;
    sc.buttons = {{"Close", [s] { s->Quit(); }}};
    sc.closeAct = [s] { s->Quit(); };
    s->Step(sc);
  });
}

bool WindowScreens::AskConsent(const base::Context& ctx, std::string_view technician, bool recorded,
                               const brand::ProviderContext& provider) {
  auto answer = std::make_shared<base::Chan<bool>>(1);
  uiSurface* s = surface_.get();
  s->Do([s, answer, text = consentText(technician, recorded, provider)] {
    Screen sc;
    sc.text = text;
    sc.buttons = {{"Allow", [answer] { answer->TrySend(true); }}, {"Refuse", [answer] { answer->TrySend(false); }}};
    sc.defaultIndex = 1;
    sc.closeAct = [answer] { answer->TrySend(false); };
    s->Step(sc);
    s->BringForward();
  });
  std::optional<bool> got;
  const std::size_t which =
      base::Select({base::RecvCase(*answer, got), base::DoneCase(ctx), base::LatchCase(s->Done())});
  return which == 0 && got.value_or(false);
}

base::Error WindowScreens::ShowConnected(const ConnectedInfo& info, const Actions& actions) {
  auto result = std::make_shared<base::Chan<base::Error>>(1);
  uiSurface* s = surface_.get();
  s->Do([s, st = st_, result, info, actions, clock = clock_] {
    const std::string who = technicianName(info.Technician, "Your technician", false);
    // Weak: barEnd holds this action itself.
    std::function<void()> end = [weak = std::weak_ptr<barState>(st), endAct = actions.End] {
      const std::function<void()> act = endAct;
      if (auto st = weak.lock()) st->barEnd = nullptr;
      if (act) act();
    };
    Screen sc;
    sc.text = connectedText(info);
    if (info.Chat && actions.Chat) sc.buttons.push_back({"Chat", actions.Chat});
    if (!info.Elevated) sc.buttons.push_back({"Run as administrator", actions.Elevate});
    if (info.AllowInstall) {
      sc.buttons.push_back({"Install agent", [s, provider = info.Provider, install = actions.Install] {
                              if (s->Confirm(installText(provider), kInstallCaption) && install) install();
                            }});
    }
    sc.buttons.push_back({"End session", end});
    sc.closeAct = end;
    s->Step(sc);
    st->barEnd = end;
    result->TrySend(
        showBar(*s, st, who, info.Recorded, info.Chat && actions.Chat ? actions.Chat : nullptr, info.Provider, clock));
  });
  std::optional<base::Error> got;
  if (base::Select({base::RecvCase(*result, got), base::LatchCase(s->Done())}) != 0 || !got) {
    return base::NewError("the notice could not be created: the main window is closed");
  }
  return *got;
}

base::Error WindowScreens::showBar(uiSurface& s, const std::shared_ptr<barState>& st, const std::string& who,
                                   bool recorded, std::function<void()> chat, const brand::ProviderContext& provider,
                                   const std::shared_ptr<base::Clock>& clock) {
  uiSurface* sp = &s;
  notice::Spec content;
  const std::string name = supportName(provider);
  content.Title = barText(name, who, recorded);
  content.Company = name;
  content.Technician = who;
  content.Mode.Recording = recorded;
  // The bar collapses to its tab on the window's clock, so a test's clock holds it open.
  content.Now = [clock] { return clock->Monotonic(); };
  // The bar runs its clicks on tasks of its own; they come back to this thread.
  if (chat) {
    content.Buttons.push_back({"Chat", notice::kChatButton, [sp, chat] { sp->Do(chat); }});
  }
  auto endClick = [sp, st] {
    sp->Do([st] {
      // A copy: the end action clears barEnd while it runs.
      const std::function<void()> end = st->barEnd;
      if (end) end();
    });
  };
  content.Buttons.push_back({"End session", notice::kEndButton, endClick});
  content.OnClose = endClick;
  if (base::Error err = s.ShowBar(std::move(content))) return base::Describe("the notice could not be created", err);
  st->barRecorded = recorded;
  return {};
}

void WindowScreens::closeBar(uiSurface& s) {
  if (s.HasBar()) s.CloseBar();
}

void WindowScreens::Reconnecting(bool on) {
  uiSurface* s = surface_.get();
  s->Do([s, st = st_, on] {
    if (!s->HasBar()) return;
    s->SetBarMode(notice::Mode{st->barRecorded, false, on});
    if (on) s->OpenBar();
  });
}

void WindowScreens::Message(std::string_view text) {
  uiSurface* s = surface_.get();
  s->Do([s, text = std::string(text)] { s->SetNote(text); });
}

void WindowScreens::Finish(std::string_view text) {
  uiSurface* s = surface_.get();
  auto closed = std::make_shared<base::Latch>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> closeNow = [s, st = st_, closed, once] {
    if (once->exchange(true)) return;
    closeBar(*s);
    st->barEnd = nullptr;
    s->Destroy();
    closed->Set();
  };
  s->Do([s, st = st_, closeNow, text = std::string(text)] {
    closeBar(*s);
    st->barEnd = nullptr;
    Screen sc;
    sc.text = text;
    sc.buttons = {{"Close", closeNow}};
    sc.defaultIndex = 0;
    sc.closeAct = closeNow;
    s->Step(sc);
    s->BringForward();
  });
  // A window that is already gone has nothing to wait for.
  {
    base::Timer person(clock_, kFinishWait);
    if (base::Select({base::LatchCase(*closed), base::LatchCase(s->Done()), base::TimerCase(person)}) == 2) {
      s->Do(closeNow);
    }
  }
  base::Timer gone(clock_, kFinishGone);
  base::Select({base::LatchCase(s->Done()), base::TimerCase(gone)});
}

}  // namespace fernlight::app
