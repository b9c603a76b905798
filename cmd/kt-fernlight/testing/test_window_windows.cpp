// Test-only: a window of known content for runs that share the screen, and the
// helpers that look at it from outside. The first argument picks the mode:
//   show            the window: a borderless, topmost popup at (kLeft, kTop) of the
//                   desktop with three colour blocks, a text box that has the focus,
//                   a marker square (black; magenta once told) and a strip that moves
//                   while animation is on; it runs until "close"
//   typed           prints the text box's text
//   focus           prints "text box" when the window is the foreground one and its
//                   text box has the focus (where Wine sends a key injected now),
//                   else "window" or "elsewhere"
//   cursor          prints the pointer's desktop position as "X Y"
//   shot FILE       saves the whole screen as a 24-bit BMP
//   marker          has the window paint its marker magenta; prints the Unix time in
//                   milliseconds once it has been painted
//   animate on|off  starts or stops the moving strip (a change every 16 ms)
//   busy on|off     fills the whole screen with a busy picture (dense lines of small
//                   text on the left, a photograph-like pattern of smooth colour and
//                   grain on the right, with two plain squares to probe: orange at
//                   1500,100 and teal at 1500,900, 160 pixels each), or back
//   scroll on|off   fills the whole screen with dense lines of small text that move up
//                   a line every 100 ms, each time with a clock of when it was painted
//                   (see paintClock), or back
//   keys            prints "ctrl down" or "ctrl up", then how GetAsyncKeyState and the
//                   window's own key messages each see Ctrl ("async=up window=down"):
//                   Wine keeps no key state for keys injected by scan code alone
//   clip-set FILE   puts the UTF-8 text of FILE on the clipboard
//   clip-get FILE   writes the clipboard's text into FILE as UTF-8
//   close           closes the window
//   run FILE PROGRAM [ARG...]
//                   runs PROGRAM with the arguments and this program's standard
//                   handles, waits for it, writes its exit code to FILE and ends with
//                   it: Wine ends a process whose Unix side has not gone a second after
//                   its last thread with SIGKILL, which on a loaded machine hides the
//                   code the program ended with
// Exits 0 when done, 1 with a line on standard error when not.
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/command_line.h"
#include "internal/sessiondata/windows_clipboard_windows.h"
#include "internal/win/text_windows.h"

namespace {

constexpr wchar_t kClass[] = L"FernlightTestWindow";
constexpr int kLeft = 40, kTop = 640, kWidth = 720, kHeight = 420;
constexpr UINT kMarkerMessage = WM_APP + 1, kAnimateMessage = WM_APP + 2, kBusyMessage = WM_APP + 3,
               kKeysMessage = WM_APP + 4, kScrollMessage = WM_APP + 5;
constexpr int kEditId = 100;
constexpr UINT_PTR kAnimateTimer = 1, kScrollTimer = 2;

struct block {
  RECT r;
  COLORREF c;
};
// Window coordinates; the window sits at (kLeft, kTop) without a frame, so a
// block's desktop place is its rectangle moved by that corner.
const block kBlocks[] = {
    {{20, 20, 220, 140}, RGB(220, 30, 30)},
    {{260, 20, 460, 140}, RGB(30, 200, 40)},
    {{500, 20, 700, 140}, RGB(30, 60, 220)},
};
constexpr RECT kEdit{20, 170, 700, 230};
constexpr RECT kMarker{20, 260, 180, 400};
constexpr RECT kStrip{220, 260, 700, 400};

bool marked = false;
int phase = 0;
HFONT font = nullptr;
bool busy = false;
bool scrolling = false;
int scrolled = 0;  // lines the scrolling screen has moved
HFONT small = nullptr;
bool ctrlHeld = false;  // as the window's key messages have it

// Probes of the busy picture, in desktop pixels.
constexpr RECT kBusyOrange{1500, 100, 1660, 260}, kBusyTeal{1500, 900, 1660, 1060};

void fill(HDC dc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// A log's dense lines from column x down to h, the first of them line `first`.
void paintLog(HDC dc, int x, int h, int first) {
  HGDIOBJ old = SelectObject(dc, small);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(20, 20, 20));
  for (int line = first, y = 2; y < h - 12; ++line, y += 13) {
    wchar_t text[200];
    const int n =
        swprintf(text, 200,
                 L"%04d 10:%02d:%02d.%03d [worker-%d] INFO fl.media frame seq=%d bytes=%d q=%d "
                 L"state=capturing src=gdi x=%d y=%d key=%ls rtt=%dms loss=0.%02d",
                 line, line % 60, (line * 7) % 60, (line * 37) % 1000, line % 8, line * 3, 41000 + line * 17,
                 30 + line % 31, line % 1920, line % 1080, line % 3 ? L"false" : L"true", 20 + line % 9, line % 100);
    TextOutW(dc, x, y, text, n);
  }
  SelectObject(dc, old);
}

// The time of painting, for a viewer to read back from the picture: the low 32 bits
// of the Unix time in milliseconds as a row of kClockCell-pixel cells at kClock (bit
// 31 first, black for 1), with each cell's complement in the row below, so that a
// reader compares the two and needs no threshold of its own; the cells stay
// readable in a picture scaled down to a quarter and through JPEG.
constexpr int kClockCell = 24;
constexpr POINT kClock{40, 40};
void paintClock(HDC dc) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto t = static_cast<std::uint32_t>(ms.count());
  RECT frame{kClock.x - 8, kClock.y - 8, kClock.x + 32 * kClockCell + 8, kClock.y + 2 * kClockCell + 8};
  fill(dc, frame, RGB(255, 255, 255));
  for (int i = 0; i < 32; ++i) {
    const bool one = (t >> (31 - i)) & 1;
    const int x = kClock.x + i * kClockCell;
    fill(dc, RECT{x, kClock.y, x + kClockCell, kClock.y + kClockCell}, one ? RGB(0, 0, 0) : RGB(255, 255, 255));
    fill(dc, RECT{x, kClock.y + kClockCell, x + kClockCell, kClock.y + 2 * kClockCell},
         one ? RGB(255, 255, 255) : RGB(0, 0, 0));
  }
}

// The scrolling screen: two columns of the log, moved by `scrolled` lines, and the
// clock, painted aside and put on the screen at once, so that no capture sees it
// half painted.
void paintScroll(HDC dc, int w, int h) {
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bits = CreateCompatibleBitmap(dc, w, h);
  HGDIOBJ old = SelectObject(mem, bits);
  RECT all{0, 0, w, h};
  fill(mem, all, RGB(255, 255, 255));
  paintLog(mem, 4, h, scrolled);
  paintLog(mem, w / 2 + 4, h, scrolled + 500);
  paintClock(mem);
  BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bits);
  DeleteDC(mem);
}

// The busy picture: what a technician reading a log or code sees, beside a
// photograph, both hard for JPEG.
void paintBusy(HDC dc, int w, int h) {
  RECT all{0, 0, w, h};
  fill(dc, all, RGB(255, 255, 255));
  // The photograph-like half: smooth colour with grain, from a fixed seed.
  const int px = w / 2, pw = w - px;
  std::vector<std::uint32_t> pic(std::size_t(pw) * h);
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < pw; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 27) - 16;
      auto clamp = [](int v) { return std::uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      const int r = 120 + int(100 * std::sin(x / 97.0 + y / 143.0)) + grain;
      const int g = 110 + int(90 * std::sin(y / 61.0 - x / 211.0)) + grain;
      const int b = 100 + int(80 * std::cos((x + y) / 173.0)) + grain;
      pic[std::size_t(y) * pw + x] = (clamp(r) << 16) | (clamp(g) << 8) | clamp(b);
    }
  }
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = pw;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  SetDIBitsToDevice(dc, px, 0, pw, h, 0, 0, 0, h, pic.data(), &bi, DIB_RGB_COLORS);
  fill(dc, kBusyOrange, RGB(240, 140, 20));
  fill(dc, kBusyTeal, RGB(20, 160, 160));
  // The text half: a log's dense lines.
  paintLog(dc, 4, h, 0);
}

void paintStrip(HDC dc) {
  fill(dc, kStrip, RGB(250, 250, 250));
  RECT bar = kStrip;
  bar.left = kStrip.left + (phase * 8) % (kStrip.right - kStrip.left - 40);
  bar.right = bar.left + 40;
  fill(dc, bar, RGB(phase * 37 % 256, 128, 255 - phase * 13 % 256));
}

LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_CREATE: {
      font = CreateFontW(-40, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
      HWND e = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, kEdit.left, kEdit.top,
                               kEdit.right - kEdit.left, kEdit.bottom - kEdit.top, w, reinterpret_cast<HMENU>(kEditId),
                               nullptr, nullptr);
      SendMessageW(e, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
      small = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0,
                          NONANTIALIASED_QUALITY, L"DejaVu Sans Mono");
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      if (busy || scrolling) {
        RECT r;
        GetClientRect(w, &r);
        if (scrolling)
          paintScroll(dc, r.right, r.bottom);
        else
          paintBusy(dc, r.right, r.bottom);
        EndPaint(w, &ps);
        return 0;
      }
      RECT all{0, 0, kWidth, kHeight};
      fill(dc, all, RGB(255, 255, 255));
      for (const auto& b : kBlocks) fill(dc, b.r, b.c);
      fill(dc, kMarker, marked ? RGB(255, 0, 255) : RGB(0, 0, 0));
      paintStrip(dc);
      EndPaint(w, &ps);
      return 0;
    }
    case WM_CTLCOLOREDIT:
      SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
      SetBkColor(reinterpret_cast<HDC>(wp), RGB(255, 255, 255));
      return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case WM_PARENTNOTIFY:
      // A click into the box makes the window the foreground one, as a click does
      // on Windows; Wine without a window manager leaves the keyboard where it was.
      if (LOWORD(wp) == WM_LBUTTONDOWN) {
        SetForegroundWindow(w);
        SetFocus(GetDlgItem(w, kEditId));
      }
      return 0;
    case WM_SETFOCUS: SetFocus(GetDlgItem(w, kEditId)); return 0;
    case kMarkerMessage:
      marked = true;
      InvalidateRect(w, &kMarker, FALSE);
      UpdateWindow(w);
      GdiFlush();
      return 1;
    case kAnimateMessage:
      if (wp)
        SetTimer(w, kAnimateTimer, 16, nullptr);
      else
        KillTimer(w, kAnimateTimer);
      return 1;
    case kKeysMessage: return ctrlHeld ? 2 : 1;
    case kBusyMessage:
    case kScrollMessage: {
      (m == kBusyMessage ? busy : scrolling) = wp != 0;
      if (m == kScrollMessage && scrolling)
        SetTimer(w, kScrollTimer, 100, nullptr);
      else if (m == kScrollMessage)
        KillTimer(w, kScrollTimer);
      const bool whole = busy || scrolling;
      ShowWindow(GetDlgItem(w, kEditId), whole ? SW_HIDE : SW_SHOW);
      if (whole) {
        SetWindowPos(w, HWND_TOPMOST, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), 0);
      } else {
        SetWindowPos(w, HWND_TOPMOST, kLeft, kTop, kWidth, kHeight, 0);
      }
      InvalidateRect(w, nullptr, TRUE);
      UpdateWindow(w);
      GdiFlush();
      return 1;
    }
    case WM_TIMER: {
      HDC dc = GetDC(w);
      if (wp == kScrollTimer) {
        ++scrolled;
        RECT r;
        GetClientRect(w, &r);
        paintScroll(dc, r.right, r.bottom);
        GdiFlush();
      } else {
        ++phase;
        paintStrip(dc);
      }
      ReleaseDC(w, dc);
      return 0;
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

int show() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(WS_EX_TOPMOST, kClass, L"Fernlight test window", WS_POPUP | WS_VISIBLE, kLeft, kTop, kWidth,
                           kHeight, nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) {
    std::fprintf(stderr, "test window: CreateWindowEx failed (%lu)\n", GetLastError());
    return 1;
  }
  SetForegroundWindow(w);
  SetFocus(GetDlgItem(w, kEditId));
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    // Wine passes a key injected by scan code on without the virtual key that
    // Windows derives from it, so nothing would be typed; the window derives it.
    if ((m.message == WM_KEYDOWN || m.message == WM_KEYUP) && m.wParam == 0)
      m.wParam = MapVirtualKeyW((m.lParam >> 16) & 0xFF, MAPVK_VSC_TO_VK);
    if ((m.message == WM_KEYDOWN || m.message == WM_KEYUP) && (m.wParam == VK_CONTROL || m.wParam == VK_LCONTROL))
      ctrlHeld = m.message == WM_KEYDOWN;
    if (m.message == WM_KEYDOWN && m.wParam != 0) {
      BYTE state[256]{};
      GetKeyboardState(state);
      wchar_t ch[4];
      int n = ToUnicode(UINT(m.wParam), (m.lParam >> 16) & 0xFF, state, ch, 4, 0);
      for (int i = 0; i < n; ++i) PostMessageW(m.hwnd, WM_CHAR, ch[i], m.lParam);
      if (n > 0) continue;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

HWND findWindow() {
  for (int i = 0; i < 100; ++i) {
    if (HWND w = FindWindowW(kClass, nullptr)) return w;
    Sleep(100);
  }
  std::fprintf(stderr, "test window: not found\n");
  return nullptr;
}

int typed() {
  HWND w = findWindow();
  if (!w) return 1;
  static wchar_t buf[4096];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(GetDlgItem(w, kEditId), WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf),
                           SMTO_ABORTIFHUNG, 2000, &n))
    return 1;
  std::printf("%s\n", fernlight::win::ToUTF8(std::wstring_view(buf, std::size_t(n))).c_str());
  return 0;
}

int focus() {
  HWND w = findWindow();
  if (!w) return 1;
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) {
    std::fprintf(stderr, "test window: GetGUIThreadInfo failed (%lu)\n", GetLastError());
    return 1;
  }
  const bool front = GetForegroundWindow() == w;
  std::printf("%s\n", front && info.hwndFocus == GetDlgItem(w, kEditId) ? "text box" : front ? "window" : "elsewhere");
  return 0;
}

int shot(const char* file) {
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files have it
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  GdiFlush();
  const DWORD stride = (DWORD(w) * 3 + 3) & ~3u, size = stride * DWORD(h);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4d42;
  fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
  fh.bfSize = fh.bfOffBits + size;
  bi.bmiHeader.biSizeImage = size;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof(fh));
  out.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof(bi.bmiHeader));
  out.write(static_cast<const char*>(bits), size);
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!out) {
    std::fprintf(stderr, "test window: %s could not be written\n", file);
    return 1;
  }
  return 0;
}

int tell(UINT message, WPARAM wp) {
  HWND w = findWindow();
  if (!w) return 1;
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutW(w, message, wp, 0, SMTO_ABORTIFHUNG, 5000, &r) || r != 1) return 1;
  return 0;
}

// The program, or Wine's clipboard sync behind it, may hold the clipboard past
// one call's retries on a busy machine; as a person would, the test tries again,
// for a while.
template <class Op>
fernlight::base::Error whileBusy(Op op) {
  fernlight::base::Error err;
  for (int i = 0; i < 40; ++i) {
    err = op();
    if (!err.Is(fernlight::sessiondata::ErrClipboardBusy)) return err;
    Sleep(250);
  }
  return err;
}

int clipSet(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto err = whileBusy([&] { return fernlight::sessiondata::WindowsClipboard().WriteText(s.str()); });
  if (err) {
    std::fprintf(stderr, "test window: clipboard: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

int clipGet(const char* file) {
  fernlight::base::Result<std::string> text = std::string();
  (void)whileBusy([&] {
    text = fernlight::sessiondata::WindowsClipboard().ReadText();
    return text ? fernlight::base::Error() : text.error();
  });
  if (!text) {
    std::fprintf(stderr, "test window: clipboard: %s\n", text.error().Text().c_str());
    return 1;
  }
  std::ofstream out(file, std::ios::binary);
  out << *text;
  return out ? 0 : 1;
}

int run(const char* file, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::wstring line = fernlight::win::ToWide(fernlight::base::JoinArgs(args));
  const std::wstring program = fernlight::win::ToWide(args[0]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "test window: %s could not be started (%lu)\n", argv[0], GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  {
    std::ofstream out(file, std::ios::binary);
    out << code << "\n";
    if (!out) std::fprintf(stderr, "test window: %s could not be written\n", file);
  }
  return int(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  const char* arg = argc > 2 ? argv[2] : nullptr;
  if (mode == "show") return show();
  if (mode == "typed") return typed();
  if (mode == "focus") return focus();
  if (mode == "cursor") {
    POINT p{};
    GetCursorPos(&p);
    std::printf("%ld %ld\n", p.x, p.y);
    return 0;
  }
  if (mode == "shot" && arg) return shot(arg);
  if (mode == "marker") {
    if (tell(kMarkerMessage, 0) != 0) return 1;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::printf("%lld\n", static_cast<long long>(ms.count()));
    return 0;
  }
  if (mode == "animate" && arg) return tell(kAnimateMessage, std::string(arg) == "on");
  if (mode == "busy" && arg) return tell(kBusyMessage, std::string(arg) == "on");
  if (mode == "scroll" && arg) return tell(kScrollMessage, std::string(arg) == "on");
  if (mode == "keys") {
    const bool async = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
    HWND w = findWindow();
    DWORD_PTR r = 0;
    if (!w || !SendMessageTimeoutW(w, kKeysMessage, 0, 0, SMTO_ABORTIFHUNG, 5000, &r) || r == 0) return 1;
    const bool window = r == 2;
    std::printf("ctrl %s async=%s window=%s\n", async || window ? "down" : "up", async ? "down" : "up",
                window ? "down" : "up");
    return 0;
  }
  if (mode == "clip-set" && arg) return clipSet(arg);
  if (mode == "clip-get" && arg) return clipGet(arg);
  if (mode == "run" && argc > 3) return run(argv[2], argc - 3, argv + 3);
  if (mode == "close") {
    HWND w = findWindow();
    if (!w) return 1;
    PostMessageW(w, WM_CLOSE, 0, 0);
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: test_window show|typed|focus|cursor|shot FILE|marker|animate on|off|busy on|off|scroll on|off|keys|"
      "clip-set FILE|clip-get FILE|close|run FILE PROGRAM [ARG...]\n");
  return 2;
}
