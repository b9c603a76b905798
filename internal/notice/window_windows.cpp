// The notice bar's windows on a UI thread of their own: the window class, the
// window procedure with the bar's input, and the public operations, which post
// to that thread.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/notice/bar_windows.h"
#include "internal/notice/layout.h"
#include "internal/notice/tab.h"
#include "internal/notice/window.h"
#include "internal/win/dpi_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/registry_windows.h"
#include "internal/win/text_windows.h"
#include "internal/win/window_class_windows.h"

namespace fernlight::notice {
namespace barwin {

const wchar_t kClassName[] = L"TovraneSupportWidget";
constexpr UINT kMsgClose = WM_APP + 1, kMsgMode = WM_APP + 2, kMsgMoveAway = WM_APP + 3, kMsgOpen = WM_APP + 4,
               kMsgMinimise = WM_APP + 5, kMsgDescribe = WM_APP + 6;
constexpr UINT_PTR kTimerID = 1;
constexpr UINT kTimerPeriodMs = 200;

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

base::Error registerClass() {
  static win::WindowClass windowClass(kClassName, wndProc);
  return windowClass.Register();
}

// ---- System queries ---------------------------------------------------------------

Rect primaryWork() {
  HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetMonitorInfoW(mon, &mi) && mi.rcWork.left < mi.rcWork.right) {
    return Rect{int(mi.rcWork.left), int(mi.rcWork.top), int(mi.rcWork.right), int(mi.rcWork.bottom)};
  }
  return Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

std::optional<std::uint32_t> readAppsTheme() {
  return win::RegistryDword(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                            L"AppsUseLightTheme");
}

}  // namespace barwin

using namespace barwin;

namespace {

std::mutex windowsMu;
std::map<HWND, std::shared_ptr<Window::state>> openBars;  // guarded by windowsMu

std::shared_ptr<Window::state> lookup(HWND hwnd) {
  std::lock_guard lock(windowsMu);
  auto it = openBars.find(hwnd);
  return it == openBars.end() ? nullptr : it->second;
}

void forget(HWND hwnd) {
  std::lock_guard lock(windowsMu);
  openBars.erase(hwnd);
}

int loword(LPARAM l) { return int(short(LOWORD(l))); }
int hiword(LPARAM l) { return int(short(HIWORD(l))); }

}  // namespace

base::Error Window::state::create() {
  HINSTANCE mod = GetModuleHandleW(nullptr);
  const Rect work = primaryWork();
  shadow = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                           kClassName, L"", WS_POPUP, work.Left, work.Top, 1, 1, nullptr, nullptr, mod, nullptr);
  const std::wstring title = win::ToWide(spec.Title);
  HWND card = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName,
                              title.c_str(), WS_POPUP, work.Left, work.Top, 1, 1, nullptr, nullptr, mod, nullptr);
  if (!card) {
    const base::Error e = win::LastError("CreateWindowExW");
    if (shadow) DestroyWindow(shadow);
    shadow = nullptr;
    return noWindowError(e.Text());
  }
  {
    std::lock_guard lock(mu);
    hwnd = card;
    tab = Tab::NewTab(spec.Now());
  }
  return {};
}

// ---- Window procedure -------------------------------------------------------------

void Window::state::startAction(const std::function<void()>& f) {
  if (!f) return;
  {
    std::lock_guard lock(mu);
    if (closing) return;  // the owner has closed the bar
  }
  // Those that have returned are joined now, which is at once.
  std::erase_if(actions, [](const std::unique_ptr<action>& a) { return a->returned.IsSet(); });
  auto a = std::make_unique<action>();
  a->thread = base::Thread("notice action", [f, returned = &a->returned] {
    struct mark {
      base::Latch* l;
      ~mark() { l->Set(); }
    } m{returned};
    f();
  });
  actions.push_back(std::move(a));
}

LRESULT CALLBACK barwin::wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window::state> s = lookup(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return s->proc(hwnd, msg, wParam, lParam);
}

int Window::state::partIndex(int x, int y) const {
  const std::optional<Part> hit = layout.Hit(x, y);
  if (!hit) return -1;
  for (std::size_t i = 0; i < layout.Parts.size(); ++i) {
    if (layout.Parts[i].Kind == hit->Kind && layout.Parts[i].Rect == hit->Rect) return int(i);
  }
  return -1;
}

void Window::state::setHover(int x, int y) {
  bool changed;
  {
    std::lock_guard lock(mu);
    int idx = -1;
    if (tab.Expanded()) {
      const int i = partIndex(x, y);
      if (i >= 0 &&
          (layout.Parts[std::size_t(i)].Kind == Kind::Button || layout.Parts[std::size_t(i)].Kind == Kind::Minimise)) {
        idx = i;
      }
    }
    changed = idx != hover;
    hover = idx;
  }
  if (changed) rerender();
}

bool Window::state::clickableUnderMouse() {
  POINT pt{};
  GetCursorPos(&pt);
  std::lock_guard lock(mu);
  if (!tab.Expanded()) return true;
  const int i = partIndex(int(pt.x) - cardPos.Left, int(pt.y) - cardPos.Top);
  return i >= 0 && clickable(layout.Parts[std::size_t(i)].Kind);
}

void Window::state::click(int x, int y) {
  std::function<void()> run;
  bool redraw = false;
  {
    std::lock_guard lock(mu);
    if (!tab.Expanded()) {
      redraw = tab.Open(spec.Now());
    } else if (const std::optional<Part> hit = layout.Hit(x, y)) {
      if (hit->Kind == Kind::Icon || hit->Kind == Kind::Minimise) {
        redraw = tab.Minimise();
        hover = -1;
      } else if (hit->Kind == Kind::Button && hit->Button >= 0 && std::size_t(hit->Button) < spec.Buttons.size()) {
        run = spec.Buttons[std::size_t(hit->Button)].OnClick;
      }
    }
  }
  if (redraw) rerender();
  startAction(run);
}

bool Window::state::moveAwayFrom(int x, int y) {
  RECT wr{};
  HWND h;
  {
    std::lock_guard lock(mu);
    h = hwnd;
  }
  GetWindowRect(h, &wr);
  if (!(wr.left <= x && x < wr.right && wr.top <= y && y < wr.bottom)) return false;
  {
    std::lock_guard lock(mu);
    tab.Minimise();
    hover = -1;
  }
  const Rect work = primaryWork();
  const int side = Scale(44, dpi);
  for (int candidate : {spot, 0, 1, 2}) {
    const Point p = Spot(work, side, candidate, dpi);
    if (!Rect{p.X, p.Y, p.X + side, p.Y + side}.Contains(x, y)) {
      spot = candidate;
      break;
    }
  }
  rerender();
  return true;
}

void Window::state::timerStep() {
  POINT pt{};
  GetCursorPos(&pt);
  RECT wr{};
  HWND h;
  {
    std::lock_guard lock(mu);
    h = hwnd;
  }
  GetWindowRect(h, &wr);
  const bool inside = wr.left <= pt.x && pt.x < wr.right && wr.top <= pt.y && pt.y < wr.bottom;
  bool changed, lost;
  {
    std::lock_guard lock(mu);
    changed = tab.Tick(spec.Now(), inside);
    lost = !inside && hover >= 0;
    if (changed || lost) hover = -1;
  }
  if (changed || lost) rerender();
}

LRESULT Window::state::proc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CLOSE: {
      bool run;
      {
        std::lock_guard lock(mu);
        run = !closing && !ending;
      }
      if (run) startAction(spec.OnClose);
      return 0;
    }
    case WM_QUERYENDSESSION: {
      std::lock_guard lock(mu);
      ending = true;
      return 1;
    }
    case WM_ENDSESSION: {
      std::lock_guard lock(mu);
      ending = wParam != 0;
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (lParam && std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0) {
        const bool d = Dark(spec.Theme, spec.ReadTheme);
        std::lock_guard lock(mu);
        dark = d;
      }
      rerender();
      return DefWindowProcW(h, msg, wParam, lParam);
    case WM_DISPLAYCHANGE: rerender(); return DefWindowProcW(h, msg, wParam, lParam);
    case WM_SETCURSOR:
      if (int(short(LOWORD(lParam))) == HTCLIENT && clickableUnderMouse()) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return 1;
      }
      return DefWindowProcW(h, msg, wParam, lParam);
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_TIMER: timerStep(); return 0;
    case WM_MOUSEMOVE: setHover(loword(lParam), hiword(lParam)); return 0;
    case WM_LBUTTONUP: click(loword(lParam), hiword(lParam)); return 0;
    case WM_DPICHANGED:
      if (spec.DPI <= 0) {
        const int d = int(short(HIWORD(wParam)));
        dpi = d > 0 ? d : win::WindowDPI(h);
        base::Ignore(fonts.make(dpi), "the fonts of the old DPI stay, only smaller or larger");
        rerender();
      }
      return 0;
    case kMsgClose:
      if (shadow) DestroyWindow(shadow);
      shadow = nullptr;
      DestroyWindow(h);
      return 0;
    case kMsgMode: {
      {
        std::lock_guard lock(mu);
        mode = Mode::FromBits(wParam);
      }
      rerender();
      return 0;
    }
    case kMsgMoveAway: return moveAwayFrom(int(std::int32_t(wParam)), int(std::int32_t(lParam))) ? 1 : 0;
    case kMsgOpen: {
      bool opened;
      {
        std::lock_guard lock(mu);
        opened = tab.Open(spec.Now());
      }
      if (opened) rerender();
      return 0;
    }
    case kMsgDescribe: {
      auto* p = reinterpret_cast<Picture*>(lParam);
      {
        std::lock_guard lock(mu);
        p->Expanded = tab.Expanded();
        p->Hover = hover;
        p->Dark = dark;
        p->Mode = mode;
      }
      p->Card = cardPos;
      p->Layout = layout;
      p->DPI = dpi;
      RECT r{};
      if (shadow && GetWindowRect(shadow, &r)) p->Shadow = Rect{int(r.left), int(r.top), int(r.right), int(r.bottom)};
      return 1;
    }
    case kMsgMinimise: {
      bool was;
      {
        std::lock_guard lock(mu);
        was = tab.Minimise();
      }
      if (was) rerender();
      return 0;
    }
    default: return DefWindowProcW(h, msg, wParam, lParam);
  }
}

// ---- Public operations ------------------------------------------------------------

Window::~Window() {
  Close();
  thread_.Join();
}

const base::Latch& Window::Done() const { return s_->done; }

std::uintptr_t Window::Handle() const {
  std::lock_guard lock(s_->mu);
  return reinterpret_cast<std::uintptr_t>(s_->hwnd);
}

void Window::post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) const {
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return;
    h = s_->hwnd;
  }
  if (h) PostMessageW(h, msg, WPARAM(wParam), LPARAM(lParam));
}

std::optional<Picture> Window::Describe() const {
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    h = s_->hwnd;
  }
  Picture p;
  DWORD_PTR result = 0;
  if (!h || !SendMessageTimeoutW(h, kMsgDescribe, 0, reinterpret_cast<LPARAM>(&p), SMTO_NORMAL, 3000, &result) ||
      result != 1) {
    return std::nullopt;
  }
  return p;
}

void Window::SetMode(bool recording, bool ai, bool reconnecting) {
  post(kMsgMode, Mode{recording, ai, reconnecting}.Bits(), 0);
}

void Window::Open() { post(kMsgOpen, 0, 0); }

void Window::Minimise() { post(kMsgMinimise, 0, 0); }

bool Window::MoveAwayFrom(int x, int y) {
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return false;
    h = s_->hwnd;
  }
  if (!h) return false;
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(h, kMsgMoveAway, WPARAM(std::uint32_t(x)), LPARAM(std::int32_t(y)), SMTO_NORMAL, 3000,
                           &result)) {
    return false;
  }
  return result == 1;
}

void Window::Close() {
  bool was;
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    was = s_->closing;
    s_->closing = true;
    h = s_->hwnd;
  }
  if (!was && h) PostMessageW(h, kMsgClose, 0, 0);
}

namespace {

// The bar's UI thread: its windows, drawn, then their messages until the card is
// destroyed.
void runBar(const std::shared_ptr<Window::state>& s, base::Chan<base::Error>& result) {
  // However the thread ends, nothing is left waiting: Show has an answer, the
  // actions still running are joined, and done is set last.
  struct ending {
    Window::state& s;
    base::Chan<base::Error>& result;
    ~ending() {
      {
        std::lock_guard lock(s.mu);
        s.hwnd = nullptr;
      }
      s.joinActions();
      result.TrySend(noWindowError("the bar's thread ended"));  // taken only when Show has no answer yet
      s.done.Set();
    }
  } end{*s, result};
  if (base::Error err = s->create()) {
    result.TrySend(err);
    return;
  }
  HWND card;
  {
    std::lock_guard lock(s->mu);
    card = s->hwnd;
  }
  {
    std::lock_guard lock(windowsMu);
    openBars[card] = s;
  }
  s->dpi = s->spec.DPI > 0 ? s->spec.DPI : win::WindowDPI(card);
  base::Error err = s->fonts.make(s->dpi);
  if (!err) err = s->render();
  if (err) {
    if (s->shadow) DestroyWindow(s->shadow);
    s->shadow = nullptr;
    forget(card);
    DestroyWindow(card);
    s->fonts.close();
    result.TrySend(base::Is(err, ErrNoWindow) ? err : noWindowError(err.Text()));
    return;
  }
  SetTimer(card, kTimerID, kTimerPeriodMs, nullptr);
  result.TrySend(base::Error());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  forget(card);
  s->fonts.close();
}

}  // namespace

base::Result<std::shared_ptr<Window>> Show(Spec spec) {
  if (!spec.ReadTheme) spec.ReadTheme = readAppsTheme;
  if (!spec.Now) spec.Now = [clock = base::RealClock()] { return clock->Monotonic(); };
  if (base::Error err = registerClass()) return base::Fail(err);
  if (base::Error err = startGDIPlus()) return base::Fail(noWindowError(err.Text()));

  auto s = std::make_shared<Window::state>();
  s->mode = spec.Mode;
  s->dark = Dark(spec.Theme, spec.ReadTheme);
  s->spec = std::move(spec);

  auto result = std::make_shared<base::Chan<base::Error>>(1);
  base::Thread thread("notice bar", [s, result] { runBar(s, *result); });
  std::optional<base::Error> got;
  base::Select({base::RecvCase(*result, got)});
  if (got && *got) return base::Fail(*got);  // the thread has ended or is ending; joined here
  return std::make_shared<Window>(s, std::move(thread));
}

}  // namespace fernlight::notice
