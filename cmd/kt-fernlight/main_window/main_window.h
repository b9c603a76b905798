// The program's main window: one window, which the person cannot resize, whose
// screens (code entry, status, consent, connected, end) are steps of the same
// controls, made taller for a screen whose text needs it, and the notice
// bar it opens while connected. This header holds the portable half: the layout
// arithmetic, the texts, and the UI operations written against uiSurface, which
// the Windows window implements on its own UI thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/session/ui.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/select.h"
#include "internal/notice/model.h"

namespace fernlight::app {

// How the platform UI is made; every field may be left empty.
struct UIOptions {
  std::shared_ptr<base::Clock> clock;  // Finish's waits; the real clock when empty
  std::function<void()> quit;          // Status's Close; ends the process with 1 when empty
};

// Makes the main window on a new UI thread and returns it, or the error of making
// it ("RegisterClassExW: ...", "CreateWindowExW: ...").
base::Result<std::shared_ptr<UI>> newPlatformUI(base::Logger log, UIOptions options = {});

// ---- Layout -------------------------------------------------------------------

// The system DPI as a scale: dpi / 96, or 1 when the system gives none.
double scaleFor(unsigned dpi);
// v dp as pixels: v × scale + 0.5, truncated.
int px(int v, double scale);

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// Where every control of the window sits, in client coordinates.
struct MainLayout {
  int width = 0, height = 0;  // the client area
  Box icon, title, body, bodyTall, edit, note;
  std::array<Box, 4> buttons;  // slots 100 to 103, left to right
};
// extra: pixels that the body (both forms) takes on for a text longer than usual;
// the window grows by as much, and the code box, the note and the buttons move down.
MainLayout mainLayout(double scale, int extra = 0);

// The body text's size in dp, and the smallest it may be made to fit the screen.
inline constexpr int kTextSize = 16, kMinTextSize = 12;

// How a screen's body text fits the window.
struct BodyFit {
  int size = kTextSize;  // dp
  int extra = 0;         // as for mainLayout
  friend bool operator==(const BodyFit&, const BodyFit&) = default;
};
// need(size, width): the pixels of height the text takes in the text face at size
// dp, wrapped at width pixels. The text keeps its size and the window grows by what
// it lacks, while its client height stays within room (0 or less: no limit); a text
// that needs more than that gets smaller, down to kMinTextSize, where it takes all
// the room there is. So every sentence stays in view whatever the names in it.
BodyFit fitBody(double scale, bool code, int room, const std::function<int(int size, int width)>& need);

// The room a button's label leaves clear on either side, in dp: the button's 3-D
// edge, its focus rectangle and a little space.
inline constexpr int kButtonPad = 5;

// The buttons' text size in dp: kTextSize, or as much smaller as the widest label
// of the screen needs to fit a button with kButtonPad clear on either side, down to
// kMinTextSize. widest(size): that label's width in pixels at size dp.
int fitButtons(double scale, const std::function<int(int size)>& widest);

// The index in a list of n buttons that slot i (0 to 3) shows, or -1 for none:
// the buttons take the rightmost slots in their order.
int slotButton(int slot, int n);

// Font families, best first; the window takes the first that the system has, so
// that without Segoe UI (Wine) its texts keep widths close to Windows' own:
// Liberation Sans has Arial's, near Segoe UI's, where DejaVu Sans is much wider.
inline constexpr std::array<std::string_view, 3> kTextFaces = {"Segoe UI", "Liberation Sans", "DejaVu Sans"};
inline constexpr std::array<std::string_view, 3> kCodeFaces = {"Consolas", "Liberation Mono", "DejaVu Sans Mono"};

// Control ids.
inline constexpr int kIconID = 50, kTitleID = 51, kBodyID = 52, kEditID = 53, kNoteID = 54, kFirstButtonID = 100;

// ---- Texts --------------------------------------------------------------------

// Names from outside are shown on one line each, and cut so that the rest of a
// screen's text (the consent warning above all) stays in view.
inline constexpr std::size_t kShownNameMax = 32;

std::string supportName(const brand::ProviderContext& provider);
// The provider's name as the window's texts show it.
std::string shownSupportName(const brand::ProviderContext& provider);
// The technician text when it holds anything but white space (showable, not
// trimmed), else fallback. cut: at most kShownNameMax characters.
std::string technicianName(std::string_view technician, std::string_view fallback, bool cut);
std::string recordedConsentText(std::string_view name);
std::string recordedLine(bool recorded);
std::string barText(std::string_view name, std::string_view who, bool recorded);

std::string codeText(std::string_view note);
std::string consentText(std::string_view technician, bool recorded, const brand::ProviderContext& provider);
std::string connectedText(const ConnectedInfo& info);
std::string installText(const brand::ProviderContext& provider);

inline constexpr std::string_view kInstallCaption = "Install for unattended access";
inline constexpr std::string_view kTitle = "Quenvo Fernlight";
inline constexpr std::string_view kStarting = "Starting...";

// ---- Screens ------------------------------------------------------------------

struct ScreenButton {
  std::string label;
  std::function<void()> act;
};

// One screen of the window.
struct Screen {
  std::string text;
  bool showCode = false;
  std::vector<ScreenButton> buttons;  // at most 4
  int defaultIndex = -1;              // run on Enter; -1 for none
  std::function<void()> closeAct;     // close box, Alt+F4, Escape; may be empty
};

// What the screens need from the window. Do may be called from any thread; every
// other operation only on the UI thread, from a closure that Do queued.
class uiSurface {
 public:
  virtual ~uiSurface() = default;
  virtual void Do(std::function<void()> action) = 0;
  virtual void Step(const Screen& s) = 0;
  virtual void BringForward() = 0;
  virtual std::string EditText() = 0;
  virtual void SetNote(std::string_view text) = 0;
  // The install question; true for Yes.
  virtual bool Confirm(std::string_view text, std::string_view caption) = 0;
  virtual void Destroy() = 0;
  // The notice bar: a new one as described (the old one closed once the new one is
  // up), or the bar's own error with the old one kept.
  virtual base::Error ShowBar(notice::Spec content) = 0;
  virtual bool HasBar() = 0;
  virtual void CloseBar() = 0;
  virtual void SetBarMode(notice::Mode mode) = 0;
  virtual void OpenBar() = 0;
  // Set once the UI thread has ended.
  virtual const base::Latch& Done() = 0;
  // Ends the process at once with exit code 1.
  virtual void Quit() = 0;
};

// The desktop window as a surface for the screens, on a new UI thread of its own;
// newPlatformUI puts WindowScreens over it, and tests of the window's own queue use
// it bare. Errors as newPlatformUI's.
base::Result<std::shared_ptr<uiSurface>> newPlatformSurface(base::Logger log, UIOptions options = {});

// The UI operations over a surface.
class WindowScreens final : public UI {
 public:
  WindowScreens(std::shared_ptr<uiSurface> surface, std::shared_ptr<base::Clock> clock);

  std::optional<std::string> AskCode(const base::Context& ctx, std::string_view note) override;
  bool AskConsent(const base::Context& ctx, std::string_view technician, bool recorded,
                  const brand::ProviderContext& provider) override;
  void Finish(std::string_view text) override;
  void Message(std::string_view text) override;
  void Reconnecting(bool on) override;
  base::Error ShowConnected(const ConnectedInfo& info, const Actions& actions) override;
  void Status(std::string_view text) override;

 private:
  struct barState;
  // UI thread.
  static base::Error showBar(uiSurface& s, const std::shared_ptr<barState>& st, const std::string& who, bool recorded,
                             std::function<void()> chat, const brand::ProviderContext& provider,
                             const std::shared_ptr<base::Clock>& clock);
  static void closeBar(uiSurface& s);

  // What the closures queued to the UI thread share; touched only there.
  struct barState {
    std::function<void()> barEnd;  // the connected screen's end action, run by the bar
    bool barRecorded = false;
  };

  std::shared_ptr<uiSurface> surface_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<barState> st_ = std::make_shared<barState>();
};

}  // namespace fernlight::app
