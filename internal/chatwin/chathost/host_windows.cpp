// The chat host's window: a hidden top-level window of class
// "TovraneSessionChatWeb" holding the web view, kept on top, themed like the
// system's apps, with its work queue and message loop on the process's main
// thread (a COM single-threaded apartment).
#include <windows.h>

#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/brand/icon_windows.h"
#include "internal/chatwin/chathost/host.h"
#include "internal/chatwin/chathost/webview2_windows.h"
#include "internal/chatwin/on_top.h"
#include "internal/chatwin/theme_windows.h"
#include "internal/win/com_windows.h"
#include "internal/win/dpi_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"
#include "internal/win/window_class_windows.h"

namespace fernlight::chathost {

namespace {

constexpr wchar_t kClassName[] = L"TovraneSessionChatWeb";
constexpr UINT kRunQueue = WM_APP + 1;

int scaled(double v, double scale) { return int(v * scale + 0.5); }

class windowsPlatform;
// The window procedure finds the host here; Run sets it before the window is made.
windowsPlatform* current = nullptr;

class windowsPlatform final : public hostPlatform {
 public:
  windowsPlatform() : keep_(base::RealClock(), chatwin::messageInjected) {}

  base::Result<std::string> runtimeVersion() override { return webview2::RuntimeVersion(); }

  base::Error create() override {
    // Per-monitor awareness, version 2, where the system offers it.
    if (auto set = win::SystemProcedure<decltype(&SetProcessDpiAwarenessContext)>(L"user32.dll",
                                                                                  "SetProcessDpiAwarenessContext")) {
      set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    static win::WindowClass windowClass(kClassName, &windowsPlatform::wndProc);
    if (base::Error err = windowClass.Register()) return err;
    scale_ = win::SystemDPI() / 96.0;
    RECT work{0, 0, 1024, 768};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int width = scaled(380, scale_), margin = scaled(16, scale_);
    const int available = int(double(work.bottom - work.top) - 32 * scale_ + 0.5);
    int height = scaled(560, scale_);
    if (available < height && available > scaled(400, scale_)) height = available;
    hwnd_ = CreateWindowExW(0, kClassName, L"Chat, IT support", WS_OVERLAPPEDWINDOW, work.right - width - margin,
                            work.bottom - height - margin, width, height, nullptr, nullptr, GetModuleHandleW(nullptr),
                            nullptr);
    if (!hwnd_) return win::LastError("CreateWindowExW");
    keep_.StartOnTop(hwnd_);
    chatwin::SetDarkTitleBar(hwnd_, chatwin::DarkMode());
    const int sizes[2] = {GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CXICON)};
    for (WPARAM which : {ICON_SMALL, ICON_BIG}) {
      if (sizes[which] <= 0) continue;
      if (auto icon = brand::LoadIcon(sizes[which])) SendMessageW(hwnd_, WM_SETICON, which, LPARAM(*icon));
    }
    return {};
  }

  base::Error embed(const std::string& dataDir, std::function<void(std::string)> onMessage) override {
    if (base::Error err = web_.Embed(hwnd_, win::ToWide(dataDir), std::move(onMessage))) {
      base::Logger::Text(std::make_shared<stderrWriter>()).Warn("the web view cannot be made", {{"error", err}});
      return err;
    }
    embedded_ = true;
    if (focusLater_) web_.Focus();
    return {};
  }

  void configure() override {
    web_.DisableExtras();
    background();
    fit();
    web_.SetVisible(true);
  }

  void navigate(std::string_view html) override { web_.NavigateToString(html); }

  void loop() override {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      keep_.NoteMessage(m.message, m.wParam);
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  void dispatch(std::function<void()> work) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    PostMessageW(hwnd_, kRunQueue, 0, 0);
  }

  void setTitle(const std::string& title) override { SetWindowTextW(hwnd_, win::ToWide(title).c_str()); }
  void runScript(const std::string& script) override { web_.Execute(script); }

  void show() override {
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    ShowWindow(hwnd_, SW_SHOW);
    visible();
    SetForegroundWindow(hwnd_);
    focus();
  }

  void attention() override {
    if (!IsWindowVisible(hwnd_)) {
      ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
      visible();
    }
    FLASHWINFO f{sizeof f, hwnd_, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&f);
  }

  void destroy() override {
    keep_.StopOnTop(hwnd_);
    DestroyWindow(hwnd_);
  }

 private:
  // The child's own records go to its standard error.
  struct stderrWriter final : base::LogWriter {
    base::Error Write(std::string_view record) override {
      DWORD n = 0;
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), record.data(), DWORD(record.size()), &n, nullptr);
      return {};
    }
  };

  void run() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(queue_);
    }
    for (auto& w : work) w();
  }

  void fit() {
    RECT r{};
    GetClientRect(hwnd_, &r);
    web_.Resize(r);
  }

  void visible() {
    fit();
    web_.SetVisible(true);
    web_.ParentMoved();
  }

  void focus() {
    if (embedded_) {
      web_.Focus();
    } else {
      focusLater_ = true;
    }
  }

  void background() {
    // The page's frame colour, so nothing white flashes while it loads.
    if (chatwin::DarkMode()) {
      web_.SetBackground(15, 22, 34);
    } else {
      web_.SetBackground(244, 246, 249);
    }
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    windowsPlatform* h = current;
    if (!h || (h->hwnd_ && hwnd != h->hwnd_)) return DefWindowProcW(hwnd, msg, wp, lp);
    if (!h->embedded_) {
      // Nothing is queued before the web view exists: the reader starts after it.
      if (msg == WM_CLOSE) {
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
    }
    const chatwin::onTopResult kept = h->keep_.Message(hwnd, msg, wp);
    if (kept.handled) {
      if (kept.restored) h->visible();
      return 0;
    }
    switch (msg) {
      case WM_DESTROY: PostQuitMessage(0); return 0;
      case WM_MOVE: h->web_.ParentMoved(); break;
      case WM_SIZE: h->fit(); return 0;
      case WM_ACTIVATE:
        if (LOWORD(wp) != 0) h->focus();
        return 0;
      case WM_CLOSE:
        if (h->keep_.CloseAsked()) ShowWindow(hwnd, SW_HIDE);
        return 0;
      case WM_SETTINGCHANGE:
        if (lp && lstrcmpW(reinterpret_cast<LPCWSTR>(lp), L"ImmersiveColorSet") == 0) {
          chatwin::SetDarkTitleBar(hwnd, chatwin::DarkMode());
          h->background();
        }
        break;
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize.x = scaled(320, h->scale_);
        mm->ptMinTrackSize.y = scaled(380, h->scale_);
        return 0;
      }
      case WM_DPICHANGED:
        if (LOWORD(wp) != 0) {
          h->scale_ = LOWORD(wp) / 96.0;
          const RECT* r = reinterpret_cast<const RECT*>(lp);
          SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return 0;
      case kRunQueue: h->run(); return 0;
      default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  webview2::WebView web_;
  bool embedded_ = false;    // the web view exists
  bool focusLater_ = false;  // focus asked for before it existed
  double scale_ = 1.0;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // under mu_
  chatwin::OnTop keep_;
};

}  // namespace

int Run(chatwin::ByteSource& input, chatwin::ByteSink& out, const std::string& dataDir) {
  // The window, the web view and their callbacks live on this thread.
  auto apartment = win::ComApartment::Enter(COINIT_APARTMENTTHREADED);
  windowsPlatform platform;
  current = &platform;
  const int code = runHost(input, out, dataDir, platform);
  current = nullptr;
  return code;
}

}  // namespace fernlight::chathost
