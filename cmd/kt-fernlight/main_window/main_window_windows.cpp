// The main window on Windows: one window of standard controls, not resizable, on a UI
// thread of its own, which the window's owner joins. Other threads hand it
// closures through a queue and WM_APP+1.
#include <windows.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "cmd/kt-fernlight/main_window/main_window.h"
#include "internal/base/chan.h"
#include "internal/base/thread.h"
#include "internal/brand/icon_windows.h"
#include "internal/notice/window.h"
#include "internal/win/dpi_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/gdi_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {
namespace {

constexpr UINT kMsgRun = WM_APP + 1;
constexpr UINT kMsgEnd = WM_APP + 2;  // the owner lets go: the window goes
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kExStyle = WS_EX_APPWINDOW;
const wchar_t kClassName[] = L"VarnaskFernlight";

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The first of the families that the system has, else the first (which the system
// then replaces as it sees fit).
std::wstring pickFace(const std::array<std::string_view, 3>& faces) {
  win::WindowDC screen(nullptr);
  for (std::string_view face : faces) {
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    const std::wstring name = win::ToWide(face);
    lstrcpynW(lf.lfFaceName, name.c_str(), LF_FACESIZE);
    bool found = false;
    EnumFontFamiliesExW(
        screen.Get(), &lf,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
          *reinterpret_cast<bool*>(found) = true;
          return 0;
        },
        LPARAM(&found), 0);
    if (found) return name;
  }
  return win::ToWide(faces[0]);
}

const std::wstring& textFace() {
  static const std::wstring face = pickFace(kTextFaces);
  return face;
}

const std::wstring& codeFace() {
  static const std::wstring face = pickFace(kCodeFaces);
  return face;
}

class winUI;
// The one main window of the process, through which mainProc finds its state.
std::atomic<winUI*> theUI{nullptr};

class winUI final : public uiSurface {
 public:
  explicit winUI(UIOptions options) : options_(std::move(options)) {}
  // Ends the window if it is still there and joins the UI thread, so nothing of it
  // runs after this returns. Not for the UI thread itself, which holds no owner.
  ~winUI() override {
    {
      std::lock_guard lock(mu_);
      if (main_) PostMessageW(main_, kMsgEnd, 0, 0);
    }
    thread_.Join();
  }

  // Starts the UI thread; result gets create's outcome.
  void start(base::Logger log, std::shared_ptr<base::Chan<base::Error>> result) {
    thread_ = base::Thread(
        "main window", [this, result] { loop(result); }, std::move(log));
  }

  // ---- any thread ----
  void Do(std::function<void()> action) override {
    {
      std::lock_guard lock(mu_);
      // Posted under the lock, so that the window cannot go between the look and
      // the post (PostMessageW never waits for the UI thread). A window that has
      // gone takes nothing more: the action is freed as this returns, outside the
      // lock.
      if (main_) {
        queue_.push_back(std::move(action));
        PostMessageW(main_, kMsgRun, 0, 0);
        return;
      }
    }
  }
  const base::Latch& Done() override { return done_; }
  void Quit() override {
    if (options_.quit) {
      options_.quit();
      return;
    }
    ExitProcess(1);
  }

  // ---- UI thread ----
  // One action at a time, in order, until the queue is empty or an action has
  // ended the window: what was queued behind that never runs. While an action
  // runs, a message loop inside it (a message box's) may deliver WM_APP+1 here;
  // the queue then waits until the action returns.
  void runQueue() {
    if (acting_ > 0) return;
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu_);
        if (!main_ || queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      acting guard(acting_);
      f();
    }
  }
  // WM_DESTROY of the main window: Do takes nothing more, and what waits is freed.
  void closeQueue() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    main_ = nullptr;
    dropped.swap(queue_);
  }

  base::Error create();
  void Step(const Screen& s) override;
  void BringForward() override;
  std::string EditText() override;
  void SetNote(std::string_view t) override { SetWindowTextW(note_, win::ToWide(t).c_str()); }
  bool Confirm(std::string_view body, std::string_view caption) override {
    return MessageBoxW(main_, win::ToWide(body).c_str(), win::ToWide(caption).c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  }
  void Destroy() override { DestroyWindow(main_); }
  base::Error ShowBar(notice::Spec content) override {
    auto made = notice::Show(std::move(content));
    if (!made) return made.error();
    retireBar();
    bar_ = *made;
    return {};
  }
  bool HasBar() override { return bar_ != nullptr; }
  void CloseBar() override { retireBar(); }
  void SetBarMode(notice::Mode m) override {
    if (bar_) bar_->SetMode(m.Recording, m.AI, m.Reconnecting);
  }
  void OpenBar() override {
    if (bar_) bar_->Open();
  }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void loop(const std::shared_ptr<base::Chan<base::Error>>& result);

 private:
  // Counts the actions running on the UI thread (nested when a message loop inside
  // one dispatches a click).
  struct acting {
    explicit acting(int& n) : n_(n) { ++n_; }
    ~acting() { --n_; }
    acting(const acting&) = delete;
    acting& operator=(const acting&) = delete;
    int& n_;
  };
  // A button's or the close box's action, then what was queued while it ran.
  void run(const std::function<void()>& f) {
    const std::function<void()> copy = f;  // the action may replace the screen
    if (!copy) return;
    {
      acting guard(acting_);
      copy();
    }
    runQueue();
  }
  // What the window draws with at one DPI: the texts in the text face by size in
  // dp (each made when a screen first needs it), the title and the code box.
  struct fonts {
    std::map<int, win::GdiObject<HFONT>> text;
    win::GdiObject<HFONT> title, code;
  };
  struct icons {
    win::Icon small, large, big;  // 16, 32 and 48 dp
  };
  fonts makeFonts() const;
  HFONT textFont(int size);
  icons loadIcons() const;
  // Hands the window, its class and its icon control the new icons, then frees the
  // old ones, which nothing shows any more.
  void useIcons(icons i);
  // Fits the screen shown to the window at the current DPI: the body's text size
  // and the window's height (fitBody), then places the controls and gives them
  // their fonts. at: the window's new top left; else it stays where it is. A
  // larger window moves up and left as far as it must to stay on its monitor's
  // work area.
  void layOut(const POINT* at = nullptr);
  // The client height that the work area of the monitor at (or the window's) leaves.
  int room(const POINT* at) const;
  // The pixels of height the body text takes in font f, wrapped at width.
  int textHeight(HFONT f, int width) const;
  // The width in pixels of the widest label shown, in font f.
  int widestLabel(HFONT f) const;
  // Once the window has gone: the class and what it drew with.
  void release();

  UIOptions options_;
  std::mutex mu_;  // guards queue_, and main_ against the UI thread's writes
  std::deque<std::function<void()>> queue_;
  // Set by create, cleared on WM_DESTROY, both under mu_ on the UI thread, which
  // reads it without the lock.
  HWND main_ = nullptr;
  base::Latch done_;

  // UI thread only.
  int acting_ = 0;  // actions running now
  double scale_ = 1;
  std::shared_ptr<notice::Window> bar_;
  // Closed bars until their thread has gone: letting go of a bar waits for its
  // thread, which must not hold up this one. The last ones go with the window.
  std::vector<std::shared_ptr<notice::Window>> closedBars_;

  void retireBar() {
    std::erase_if(closedBars_, [](const auto& b) { return b->Done().IsSet(); });
    if (!bar_) return;
    bar_->Close();
    closedBars_.push_back(std::move(bar_));
    bar_ = nullptr;
  }
  HWND icon_ = nullptr, title_ = nullptr, body_ = nullptr, note_ = nullptr, edit_ = nullptr;
  HWND buttons_[4] = {};
  std::function<void()> acts_[4];
  std::function<void()> defaultAct_;
  std::function<void()> closeAct_;
  bool codeShown_ = false;
  std::wstring bodyText_;  // as the body control has it
  // Made for the current DPI; the window's and its class's until the UI thread
  // ends, or until a DPI change replaces them.
  fonts fonts_;
  icons icons_;

  base::Thread thread_;  // last: joined before the rest goes
};

win::GdiObject<HFONT> makeFont(int size, int weight, const std::wstring& face, double scale) {
  return win::GdiObject<HFONT>(CreateFontW(-px(size, scale), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                           DEFAULT_PITCH | FF_DONTCARE, face.c_str()));
}

winUI::fonts winUI::makeFonts() const {
  fonts f;
  f.title = makeFont(21, 600, textFace(), scale_);
  f.code = makeFont(26, 600, codeFace(), scale_);
  return f;
}

HFONT winUI::textFont(int size) {
  win::GdiObject<HFONT>& f = fonts_.text[size];
  if (!f) f = makeFont(size, 400, textFace(), scale_);
  return f.Get();
}

winUI::icons winUI::loadIcons() const {
  auto icon = [&](int size) {
    auto h = brand::LoadIcon(px(size, scale_));
    return win::Icon(h ? *h : nullptr);
  };
  icons i;
  i.small = icon(16);
  i.large = icon(32);
  i.big = icon(48);
  return i;
}

void winUI::useIcons(icons i) {
  HWND main = main_;
  if (icon_) SendMessageW(icon_, STM_SETICON, WPARAM(i.big.Get()), 0);
  if (main) {
    SendMessageW(main, WM_SETICON, ICON_SMALL, LPARAM(i.small.Get()));
    SendMessageW(main, WM_SETICON, ICON_BIG, LPARAM(i.large.Get()));
    // The class keeps its own copy of the handles.
    SetClassLongPtrW(main, GCLP_HICONSM, LONG_PTR(i.small.Get()));
    SetClassLongPtrW(main, GCLP_HICON, LONG_PTR(i.large.Get()));
  }
  icons_ = std::move(i);
}

int winUI::textHeight(HFONT f, int width) const {
  win::WindowDC dc(body_);
  win::Selection sel(dc.Get(), f);
  RECT r{0, 0, width, 0};
  // As the static control draws its text (SS_LEFT with SS_NOPREFIX).
  DrawTextW(dc.Get(), bodyText_.c_str(), int(bodyText_.size()), &r,
            DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  return r.bottom - r.top;
}

int winUI::widestLabel(HFONT f) const {
  win::WindowDC dc(buttons_[3]);
  win::Selection sel(dc.Get(), f);
  int widest = 0;
  for (HWND b : buttons_) {
    if (!b || !(GetWindowLongW(b, GWL_STYLE) & WS_VISIBLE)) continue;
    wchar_t label[64] = {};
    const int n = GetWindowTextW(b, label, 64);
    SIZE size{};
    if (n > 0 && GetTextExtentPoint32W(dc.Get(), label, n, &size)) widest = std::max(widest, int(size.cx));
  }
  return widest;
}

int winUI::room(const POINT* at) const {
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  const HMONITOR mon =
      at ? MonitorFromPoint(*at, MONITOR_DEFAULTTONEAREST) : MonitorFromWindow(main_, MONITOR_DEFAULTTONEAREST);
  if (!mon || !GetMonitorInfoW(mon, &mi)) return 0;
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
  return (mi.rcWork.bottom - mi.rcWork.top) - (frame.bottom - frame.top);
}

void winUI::layOut(const POINT* at) {
  const BodyFit fit =
      fitBody(scale_, codeShown_, room(at), [&](int size, int width) { return textHeight(textFont(size), width); });
  const int buttonSize = fitButtons(scale_, [&](int size) { return widestLabel(textFont(size)); });
  const MainLayout l = mainLayout(scale_, fit.extra);

  RECT r{0, 0, l.width, l.height};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  const int w = r.right - r.left, h = r.bottom - r.top;
  RECT now{};
  GetWindowRect(main_, &now);
  POINT p = at ? *at : POINT{now.left, now.top};
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetMonitorInfoW(MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST), &mi)) {
    if (p.x + w > mi.rcWork.right) p.x = std::max(mi.rcWork.left, mi.rcWork.right - w);
    if (p.y + h > mi.rcWork.bottom) p.y = std::max(mi.rcWork.top, mi.rcWork.bottom - h);
  }
  if (p.x != now.left || p.y != now.top || w != now.right - now.left || h != now.bottom - now.top) {
    SetWindowPos(main_, nullptr, p.x, p.y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  auto place = [](HWND c, const Box& b) {
    if (c) SetWindowPos(c, nullptr, b.x, b.y, b.w, b.h, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  place(icon_, l.icon);
  place(title_, l.title);
  place(body_, codeShown_ ? l.body : l.bodyTall);
  place(edit_, l.edit);
  place(note_, l.note);
  for (int j = 0; j < 4; ++j) place(buttons_[j], l.buttons[std::size_t(j)]);

  auto setFont = [](HWND c, HFONT f) {
    if (c && f && HFONT(SendMessageW(c, WM_GETFONT, 0, 0)) != f) SendMessageW(c, WM_SETFONT, WPARAM(f), TRUE);
  };
  setFont(title_, fonts_.title.Get());
  setFont(body_, textFont(fit.size));
  setFont(edit_, fonts_.code.Get());
  setFont(note_, textFont(kTextSize));
  for (HWND b : buttons_) setFont(b, textFont(buttonSize));
}

base::Error winUI::create() {
  scale_ = scaleFor(unsigned(win::SystemDPI()));
  theUI.store(this);
  HINSTANCE mod = GetModuleHandleW(nullptr);
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  icons_ = loadIcons();

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = mainProc;
  wc.hInstance = mod;
  wc.hIcon = icons_.large.Get();
  wc.hCursor = arrow;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.hIconSm = icons_.small.Get();
  wc.lpszClassName = kClassName;
  // The UI thread takes the class away again when it ends, so a later window
  // (tests) registers it anew with icons of its own.
  if (!RegisterClassExW(&wc)) {
    if (const DWORD err = GetLastError(); err != ERROR_CLASS_ALREADY_EXISTS)
      return win::Win32Failure("RegisterClassExW", err);
  }
  const MainLayout l = mainLayout(scale_);
  RECT r{0, 0, l.width, l.height};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 3;
  const std::wstring title = win::ToWide(kTitle);
  HWND main = CreateWindowExW(kExStyle, kClassName, title.c_str(), kStyle, x, y, w, h, nullptr, nullptr, mod, nullptr);
  if (!main) return win::LastError("CreateWindowExW");
  {
    std::lock_guard lock(mu_);
    main_ = main;
  }

  auto child = [&](int id, const wchar_t* cls, const wchar_t* txt, DWORD style) {
    return CreateWindowExW(0, cls, txt, style | WS_CHILD, 0, 0, 0, 0, main, reinterpret_cast<HMENU>(INT_PTR(id)), mod,
                           nullptr);
  };
  icon_ = child(kIconID, L"STATIC", L"", WS_VISIBLE | SS_ICON | SS_CENTERIMAGE);
  title_ = child(kTitleID, L"STATIC", title.c_str(), WS_VISIBLE | SS_NOPREFIX);
  bodyText_ = win::ToWide(kStarting);
  body_ = child(kBodyID, L"STATIC", bodyText_.c_str(), WS_VISIBLE | SS_NOPREFIX);
  edit_ = child(kEditID, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_NUMBER | ES_CENTER);
  note_ = child(kNoteID, L"STATIC", L"", WS_VISIBLE | SS_NOPREFIX);
  for (int j = 0; j < 4; ++j) buttons_[j] = child(kFirstButtonID + j, L"BUTTON", L"", WS_TABSTOP | BS_PUSHBUTTON);
  fonts_ = makeFonts();
  layOut();
  useIcons(std::move(icons_));
  if (edit_) SendMessageW(edit_, EM_SETLIMITTEXT, 6, 0);
  ShowWindow(main, SW_SHOW);
  SetForegroundWindow(main);
  return {};
}

void winUI::Step(const Screen& s) {
  std::string body;
  for (char c : s.text) {
    if (c == '\n') body += '\r';
    body += c;
  }
  bodyText_ = win::ToWide(body);
  SetWindowTextW(body_, bodyText_.c_str());
  SetWindowTextW(note_, L"");
  codeShown_ = s.showCode;
  if (s.showCode) {
    ShowWindow(edit_, SW_SHOW);
    SetFocus(edit_);
  } else {
    ShowWindow(edit_, SW_HIDE);
  }
  const int n = int(std::min<std::size_t>(s.buttons.size(), 4));
  for (int i = 0; i < 4; ++i) {
    const int k = slotButton(i, n);
    if (k < 0) {
      ShowWindow(buttons_[i], SW_HIDE);
      acts_[i] = nullptr;
      continue;
    }
    const ScreenButton& sb = s.buttons[std::size_t(k)];
    SetWindowTextW(buttons_[i], win::ToWide(sb.label).c_str());
    SendMessageW(buttons_[i], BM_SETSTYLE, k == s.defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    EnableWindow(buttons_[i], TRUE);
    ShowWindow(buttons_[i], SW_SHOW);
    acts_[i] = sb.act;
  }
  defaultAct_ = nullptr;
  if (s.defaultIndex >= 0 && s.defaultIndex < n) {
    defaultAct_ = s.buttons[std::size_t(s.defaultIndex)].act;
    if (!s.showCode) SetFocus(buttons_[4 - n + s.defaultIndex]);
  }
  closeAct_ = s.closeAct;
  // Without the code box the body may use the room down to the note line, and a
  // longer text makes the window taller; long labels get a smaller text.
  layOut();
  InvalidateRect(main_, nullptr, TRUE);
}

void winUI::BringForward() {
  HWND main = main_;
  ShowWindow(main, SW_RESTORE);
  SetWindowPos(main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetForegroundWindow(main);
  FlashWindow(main, TRUE);
  SetWindowPos(main, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
}

std::string winUI::EditText() {
  wchar_t buf[16] = {};
  const int n = GetWindowTextW(edit_, buf, 16);
  return win::ToUTF8(std::wstring_view(buf, std::size_t(std::max(n, 0))));
}

LRESULT winUI::proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      if (hwnd == main_) {
        closeQueue();
        PostQuitMessage(0);
      }
      return 0;
    case WM_CLOSE: run(closeAct_); return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == IDOK) {
        run(defaultAct_);
      } else if (id == IDCANCEL) {
        run(closeAct_);
      } else if (id >= kFirstButtonID && id < kFirstButtonID + 4) {
        run(acts_[id - kFirstButtonID]);
      }
      return 0;
    }
    case WM_CTLCOLORSTATIC: SetBkMode(HDC(wParam), TRANSPARENT); return LRESULT(GetSysColorBrush(COLOR_WINDOW));
    case WM_DPICHANGED: {
      // Laid out again for the monitor's DPI, where the system suggests.
      const UINT dpi = HIWORD(wParam);
      scale_ = scaleFor(dpi);
      // The old fonts go once the controls have the new ones.
      const fonts old = std::exchange(fonts_, makeFonts());
      useIcons(loadIcons());
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      const POINT at = suggested ? POINT{suggested->left, suggested->top} : POINT{};
      layOut(suggested ? &at : nullptr);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case kMsgRun: runQueue(); return 0;
    case kMsgEnd:
      // Also from inside an action: a message box it shows is owned by the window
      // and goes with it.
      DestroyWindow(hwnd);
      return 0;
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

void winUI::loop(const std::shared_ptr<base::Chan<base::Error>>& result) {
  if (base::Error err = create()) {
    if (HWND m = main_) DestroyWindow(m);
    release();
    result->TrySend(err);
    done_.Set();
    return;
  }
  result->TrySend(base::Error());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    HWND main = main_;
    if (msg.hwnd && main && IsWindow(main) && IsDialogMessageW(main, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  release();
  done_.Set();
}

void winUI::release() {
  // Without Finish (its owner let go) the bar may still be up.
  CloseBar();
  winUI* self = this;
  theUI.compare_exchange_strong(self, nullptr);
  // The window is gone: nothing draws with the fonts and icons any more.
  UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
  fonts_ = fonts{};
  icons_ = icons{};
}

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  winUI* ui = theUI.load();
  if (!ui) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return ui->proc(hwnd, msg, wParam, lParam);
}

}  // namespace

base::Result<std::shared_ptr<uiSurface>> newPlatformSurface(base::Logger log, UIOptions options) {
  // The window writes no records; the thread logs only what escapes it.
  auto surface = std::make_shared<winUI>(options);
  auto result = std::make_shared<base::Chan<base::Error>>(1);
  surface->start(std::move(log), result);
  std::optional<base::Error> got;
  base::Select({base::RecvCase(*result, got)});
  if (got && *got) return base::Fail(*got);
  return std::shared_ptr<uiSurface>(surface);
}

base::Result<std::shared_ptr<UI>> newPlatformUI(base::Logger log, UIOptions options) {
  auto surface = newPlatformSurface(std::move(log), options);
  if (!surface) return base::Fail(surface.error());
  return std::shared_ptr<UI>(std::make_shared<WindowScreens>(*surface, options.clock));
}

}  // namespace fernlight::app
