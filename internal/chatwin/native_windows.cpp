// The native chat window: a header with the technician's avatar, name and state,
// a read-only transcript, and a footer with the input box and the Send button,
// drawn with Win32 controls and GDI on a UI thread of its own. Other threads
// only store what is to be drawn and post the private messages.
#include <windows.h>

#include <map>
#include <mutex>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/brand/icon_windows.h"
#include "internal/chatwin/layout.h"
#include "internal/chatwin/on_top.h"
#include "internal/chatwin/theme_windows.h"
#include "internal/chatwin/window.h"
#include "internal/win/dpi_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/text_windows.h"
#include "internal/win/window_class_windows.h"

namespace fernlight::chatwin {

namespace {

const wchar_t kClassName[] = L"TovraneSessionChat";
constexpr UINT kMsgRedraw = WM_APP + 1, kMsgShow = WM_APP + 2, kMsgClose = WM_APP + 3, kMsgAttention = WM_APP + 4;
constexpr int kTranscriptID = 10, kInputID = 11, kSendID = 1;

struct palette {
  COLORREF frame, paper, ink, muted, line, primary, primaryDown, onPrimary, good, bad;
};
constexpr COLORREF rgb(unsigned v) { return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }
constexpr palette lightPalette{rgb(0xF4F6F9), rgb(0xFFFFFF), rgb(0x111827), rgb(0x5B6678), rgb(0xE3E7EE),
                               rgb(0x2563EB), rgb(0x1D4ED8), rgb(0xFFFFFF), rgb(0x15803D), rgb(0xB91C1C)};
constexpr palette darkPalette{rgb(0x0F1622), rgb(0x151D2B), rgb(0xE6EBF3), rgb(0xA3B0C2), rgb(0x243044),
                              rgb(0x4C8DFF), rgb(0x3B7AF0), rgb(0xFFFFFF), rgb(0x4ADE80), rgb(0xF87171)};

// The UTF-16 form of a text for the window system; a text holding a NUL cannot
// be handed over and becomes empty.
std::wstring utf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return {};
  return win::ToWide(s);
}

HFONT font(int height, int weight) {
  return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

void fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// An ellipse (diameter 0) or rounded rectangle in one colour, without outline.
void shape(HDC dc, RECT r, COLORREF c, int diameter, bool ellipse) {
  HBRUSH b = CreateSolidBrush(c);
  HGDIOBJ oldBrush = SelectObject(dc, b);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  // Without a pen the shapes leave out their right and bottom edges: one more covers them.
  if (ellipse) {
    Ellipse(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  } else {
    RoundRect(dc, r.left, r.top, r.right + 1, r.bottom + 1, diameter, diameter);
  }
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(b);
}

// Draws s into box on one line, vertically centred, without prefix processing;
// returns its full measured width in f.
int text(HDC dc, std::string_view s, HFONT f, COLORREF c, RECT box, UINT flags) {
  const std::wstring w = utf16(s);
  HGDIOBJ old = SelectObject(dc, f);
  SetTextColor(dc, c);
  SetBkMode(dc, TRANSPARENT);
  SIZE size{};
  GetTextExtentPoint32W(dc, w.c_str(), int(w.size()), &size);
  DrawTextW(dc, w.c_str(), int(w.size()), &box, flags | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  SelectObject(dc, old);
  return int(size.cx);
}

class native;
std::mutex windowsMu;
std::map<HWND, native*> byHwnd;  // guarded by windowsMu

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

base::Error registerClass() {
  static win::WindowClass windowClass(kClassName, wndProc);
  return windowClass.Register();
}

class native final : public surface {
 public:
  native(std::weak_ptr<window> owner, std::shared_ptr<base::Clock> clock, View first)
      : owner_(std::move(owner)), keep_(std::move(clock), messageInjected), view_(std::move(first)) {}
  ~native() override {
    close();
    thread_.Join();
  }

  base::Error start() {
    auto ready = std::make_shared<base::Chan<base::Error>>(1);
    thread_ = base::Thread("chat window", [this, ready] { loop(*ready); });
    std::optional<base::Error> got;
    base::Select({base::RecvCase(*ready, got)});
    if (!got) return base::NewError("the chat window's thread ended");
    return *got;
  }

  void attention() override { post(kMsgAttention); }
  void close() override {
    post(kMsgClose);
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void render(const View& v, const std::vector<Line>& lines) override {
    {
      std::lock_guard lock(mu_);
      view_ = v;
      lines_ = lines;
    }
    post(kMsgRedraw);
  }
  void show() override { post(kMsgShow); }
  void typing(bool on) override {
    {
      std::lock_guard lock(mu_);
      techTyping_ = on;
    }
    post(kMsgRedraw);
  }

  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  int dp(double v) const { return chatwin::dp(v, scale_); }
  int header() const { return dp(kHeaderDp); }
  int footer() const { return dp(kFooterDp); }
  controls placed() const {
    RECT c{};
    GetClientRect(hwnd_, &c);
    return layoutControls(c.right, c.bottom, scale_);
  }

  void post(UINT msg) {
    HWND hwnd;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      hwnd = hwnd_;
    }
    if (hwnd) PostMessageW(hwnd, msg, 0, 0);
  }

  void loop(base::Chan<base::Error>& ready);
  void layout();
  void paint();
  void drawSend(const DRAWITEMSTRUCT& di);
  void redraw();
  void scrollEnd() { SendMessageW(transcript_, WM_VSCROLL, SB_BOTTOM, 0); }
  void setIcons();
  void submit();
  void theme();

  const std::weak_ptr<window> owner_;
  OnTop keep_;
  base::Thread thread_;

  std::mutex mu_;  // over the four below, and hwnd_ for post
  View view_;
  std::vector<Line> lines_;
  bool closed_ = false;
  bool techTyping_ = false;
  HWND hwnd_ = nullptr;

  // The UI thread's own.
  HWND transcript_ = nullptr, input_ = nullptr, send_ = nullptr;
  HFONT font_ = nullptr, bold_ = nullptr, small_ = nullptr, button_ = nullptr;
  double scale_ = 1;
  bool dark_ = false;
  palette pal_ = lightPalette;
  HBRUSH frameBrush_ = nullptr;
  std::string lastText_;
};

void native::theme() {
  dark_ = DarkMode();
  pal_ = dark_ ? darkPalette : lightPalette;
  if (frameBrush_) DeleteObject(frameBrush_);
  frameBrush_ = CreateSolidBrush(pal_.frame);
  if (hwnd_) SetDarkTitleBar(hwnd_, dark_);
  if (transcript_) setControlTheme(transcript_, dark_);
}

void native::setIcons() {
  const int small = GetSystemMetrics(SM_CXSMICON), big = GetSystemMetrics(SM_CXICON);
  for (auto [size, which] : {std::pair{small, ICON_SMALL}, std::pair{big, ICON_BIG}}) {
    if (size <= 0) continue;
    if (base::Result<HICON> icon = brand::LoadIcon(size)) SendMessageW(hwnd_, WM_SETICON, which, LPARAM(*icon));
  }
}

void native::loop(base::Chan<base::Error>& ready) {
  const int dpi = win::SystemDPI();
  scale_ = dpi > 0 ? dpi / 96.0 : 1.0;
  theme();
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const box at = windowPlace(box{work.left, work.top, work.right, work.bottom}, scale_);
  std::wstring title, intro;
  {
    std::lock_guard lock(mu_);
    title = utf16(view_.Title);
    intro = utf16(view_.Intro);
  }
  HINSTANCE inst = GetModuleHandleW(nullptr);
  HWND hwnd = CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, at.left, at.top,
                              at.width(), at.height(), nullptr, nullptr, inst, nullptr);
  if (!hwnd) {
    ready.TrySend(win::LastError("CreateWindowExW"));
    DeleteObject(frameBrush_);
    return;
  }
  {
    std::lock_guard lock(windowsMu);
    byHwnd[hwnd] = this;
  }
  {
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
  }
  SetDarkTitleBar(hwnd, dark_);
  setIcons();
  transcript_ =
      CreateWindowExW(0, L"EDIT", intro.c_str(), 0x50200844, 0, 0, 10, 10, hwnd, HMENU(kTranscriptID), inst, nullptr);
  input_ = CreateWindowExW(0, L"EDIT", L"", 0x50010080, 0, 0, 10, 10, hwnd, HMENU(kInputID), inst, nullptr);
  send_ = CreateWindowExW(0, L"BUTTON", L"Send", 0x5001000B, 0, 0, 10, 10, hwnd, HMENU(kSendID), inst, nullptr);
  font_ = font(dp(14), 400);
  bold_ = font(dp(15), 600);
  small_ = font(dp(12), 400);
  button_ = font(dp(14), 600);
  for (HWND c : {transcript_, input_, send_}) SendMessageW(c, WM_SETFONT, WPARAM(font_), TRUE);
  SendMessageW(transcript_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(dp(4), dp(4)));
  SendMessageW(input_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(dp(2), dp(2)));
  SendMessageW(input_, EM_LIMITTEXT, kMaxText, 0);
  setControlTheme(transcript_, dark_);
  layout();
  keep_.StartOnTop(hwnd);
  ready.TrySend(base::Error());

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    keep_.NoteMessage(msg.message, msg.wParam);
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  for (HFONT f : {font_, bold_, small_, button_}) DeleteObject(f);
  DeleteObject(frameBrush_);
}

void native::layout() {
  const controls c = placed();
  for (auto [w, b] : {std::pair{transcript_, c.transcript}, std::pair{input_, c.input}, std::pair{send_, c.send}}) {
    MoveWindow(w, b.left, b.top, b.width(), b.height(), TRUE);
  }
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void native::paint() {
  View v;
  bool typing;
  {
    std::lock_guard lock(mu_);
    v = view_;
    typing = techTyping_;
  }
  const palette& p = pal_;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT c{};
  GetClientRect(hwnd_, &c);
  const int W = c.right, H = c.bottom;
  fill(dc, RECT{0, header(), W, H - footer()}, p.frame);
  fill(dc, RECT{0, 0, W, header()}, p.paper);
  fill(dc, RECT{0, header() - 1, W, header()}, p.line);

  const int avatar = dp(34), left = dp(14), atop = (header() - avatar) / 2;
  const RECT circle{left, atop, left + avatar, atop + avatar};
  shape(dc, circle, p.primary, 0, true);
  text(dc, v.Initials, button_, p.onPrimary, circle, DT_CENTER);

  const int x0 = dp(14) + dp(34) + dp(10), right = W - dp(10);
  text(dc, v.Technician, bold_, p.ink, RECT{x0, dp(9), right, dp(30)}, DT_LEFT | DT_END_ELLIPSIS);

  const int rowTop = dp(30), rowBottom = dp(48);
  int x = x0;
  x += text(dc, v.Company, small_, p.muted, RECT{x, rowTop, right, rowBottom}, DT_LEFT | DT_END_ELLIPSIS) + dp(10);
  auto badge = [&](COLORREF dot, std::string_view label) {
    const int d = dp(7), top = (rowTop + rowBottom) / 2 - d / 2;
    if (x < right) shape(dc, RECT{x, top, std::min(x + d, right), top + d}, dot, 0, true);
    x += d + dp(4);
    if (x < right) x += text(dc, label, small_, p.muted, RECT{x, rowTop, right, rowBottom}, DT_LEFT | DT_END_ELLIPSIS);
    x += dp(10);
  };
  badge(p.good, "Connected");
  if (v.Recording) badge(p.bad, "Recording");
  if (typing && x < right) {
    const std::string who = v.Technician.empty() ? std::string("Your technician") : v.Technician;
    text(dc, who + " is typing...", small_, p.muted, RECT{x, rowTop, right, rowBottom}, DT_LEFT | DT_END_ELLIPSIS);
  }

  fill(dc, RECT{0, H - footer(), W, H}, p.paper);
  fill(dc, RECT{0, H - footer(), W, H - footer() + 1}, p.line);
  const box ib = placed().inputBox;
  shape(dc, RECT{ib.left, ib.top, ib.right, ib.bottom}, p.line, dp(36), false);
  shape(dc, RECT{ib.left + 1, ib.top + 1, ib.right - 1, ib.bottom - 1}, p.frame, dp(34), false);
  EndPaint(hwnd_, &ps);
}

void native::drawSend(const DRAWITEMSTRUCT& di) {
  const palette& p = pal_;
  HDC dc = di.hDC;
  const RECT r = di.rcItem;
  fill(dc, r, p.paper);
  shape(dc, r, (di.itemState & ODS_SELECTED) ? p.primaryDown : p.primary, dp(36), false);
  text(dc, "Send", button_, p.onPrimary, r, DT_CENTER);
  if (di.itemState & ODS_FOCUS) {
    HPEN pen = CreatePen(PS_SOLID, dp(2), p.onPrimary);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
    RoundRect(dc, r.left + dp(3), r.top + dp(3), r.right - dp(3), r.bottom - dp(3), dp(30), dp(30));
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
  }
}

void native::redraw() {
  View v;
  std::vector<Line> lines;
  {
    std::lock_guard lock(mu_);
    v = view_;
    lines = lines_;
  }
  SetWindowTextW(hwnd_, utf16(v.Title).c_str());
  std::string t = Transcript(v.Intro, lines);
  if (t != lastText_) {
    lastText_ = std::move(t);
    SetWindowTextW(transcript_, utf16(lastText_).c_str());
    scrollEnd();
  }
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void native::submit() {
  const int n = GetWindowTextLengthW(input_);
  std::wstring w(std::size_t(n) + 1, L'\0');
  w.resize(std::size_t(GetWindowTextW(input_, w.data(), n + 1)));
  const std::string text = Clean(win::ToUTF8(w));
  if (text.empty()) return;
  std::shared_ptr<window> owner = owner_.lock();
  if (!owner || !owner->send(text)) return;  // the text stays in the box
  SetWindowTextW(input_, L"");
}

LRESULT native::proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (keep_.Message(hwnd, msg, wParam).handled) return 0;
  switch (msg) {
    case WM_DESTROY: {
      std::lock_guard lock(windowsMu);
      byHwnd.erase(hwnd);
    }
      PostQuitMessage(0);
      return 0;
    case WM_SIZE: layout(); return 0;
    case WM_PAINT: paint(); return 0;
    case WM_SETTINGCHANGE:
      if (lParam && std::wstring_view(reinterpret_cast<const wchar_t*>(lParam)) == L"ImmersiveColorSet") {
        theme();
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
      }
      break;
    case WM_DRAWITEM: drawSend(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return 1;
    case WM_ERASEBKGND: return 1;
    case WM_COMMAND:
      if (HIWORD(wParam) == EN_CHANGE && LOWORD(wParam) == kInputID) {
        if (std::shared_ptr<window> owner = owner_.lock()) owner->inputChanged(GetWindowTextLengthW(input_) > 0);
      } else if (LOWORD(wParam) == kSendID) {
        submit();
      } else if (LOWORD(wParam) == IDCANCEL) {
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
      }
      return 0;
    case WM_CLOSE:
      if (keep_.CloseAsked()) ShowWindow(hwnd, SW_HIDE);
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, pal_.ink);
      SetBkColor(dc, pal_.frame);
      return LRESULT(frameBrush_);
    }
    case kMsgRedraw: redraw(); return 0;
    case kMsgShow:
      if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
      ShowWindow(hwnd, SW_SHOW);
      scrollEnd();
      SetForegroundWindow(hwnd);
      SetFocus(input_);
      return 0;
    case kMsgClose:
      keep_.StopOnTop(hwnd);
      DestroyWindow(hwnd);
      return 0;
    case kMsgAttention: {
      if (!IsWindowVisible(hwnd)) {
        ShowWindow(hwnd, SW_SHOWNOACTIVATE);
        scrollEnd();
      }
      FLASHWINFO fi{sizeof fi, hwnd, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
      FlashWindowEx(&fi);
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  native* n = nullptr;
  {
    std::lock_guard lock(windowsMu);
    auto it = byHwnd.find(hwnd);
    if (it != byHwnd.end()) n = it->second;
  }
  if (!n) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return n->proc(hwnd, msg, wParam, lParam);
}

}  // namespace

base::Result<std::shared_ptr<surface>> openNative(const std::shared_ptr<window>& w) {
  if (base::Error err = registerClass()) return base::Fail(err);
  auto n = std::make_shared<native>(w, w->clock() ? w->clock() : base::RealClock(), w->snapshotLocked().first);
  if (base::Error err = n->start()) return base::Fail(err);
  return std::shared_ptr<surface>(n);
}

}  // namespace fernlight::chatwin
