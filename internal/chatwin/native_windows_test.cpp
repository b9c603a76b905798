// The native chat window on a real screen: shown by a technician's line, probed
// by pixels, sending through the input box, kept on top, and deaf to injected
// input (the program's own marker) for minimise and close.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal/base/fake_clock.h"
#include "internal/brand/fake_provider.h"
#include "internal/chatwin/on_top.h"
#include "internal/chatwin/window.h"
#include "internal/input/marker.h"
#include "internal/notice/screen_probe_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::chatwin {
namespace {

using notice::Near;
using notice::WaitUntil;

// A bound against a hang only: every wait is for something to happen.
constexpr DWORD kLimitMs = 60000;

constexpr std::uint32_t kPaperLight = 0xFFFFFF, kFrameLight = 0xF4F6F9, kPrimaryLight = 0x2563EB, kPaperDark = 0x151D2B,
                        kLineLight = 0xE3E7EE;

std::string textOf(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring s(std::size_t(n) + 1, L'\0');
  s.resize(std::size_t(GetWindowTextW(w, s.data(), n + 1)));
  return win::ToUTF8(s);
}

void send(std::vector<INPUT> in, bool injected) {
  for (INPUT& i : in) {
    if (i.type == INPUT_MOUSE) i.mi.dwExtraInfo = injected ? input::kInjectedInputMarker : 0;
    if (i.type == INPUT_KEYBOARD) i.ki.dwExtraInfo = injected ? input::kInjectedInputMarker : 0;
  }
  SendInput(UINT(in.size()), in.data(), sizeof(INPUT));
}

void click(POINT p, bool injected) {
  const int w = GetSystemMetrics(SM_CXSCREEN) - 1, h = GetSystemMetrics(SM_CYSCREEN) - 1;
  std::vector<INPUT> in(3);
  for (INPUT& i : in) i.type = INPUT_MOUSE;
  in[0].mi.dx = LONG((p.x * 65535 + w / 2) / w);
  in[0].mi.dy = LONG((p.y * 65535 + h / 2) / h);
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  send(in, injected);
}

void keys(std::initializer_list<WORD> down, bool injected) {
  std::vector<INPUT> in;
  for (WORD vk : down) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    in.push_back(i);
  }
  for (auto it = std::rbegin(down); it != std::rend(down); ++it) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = *it;
    i.ki.dwFlags = KEYEVENTF_KEYUP;
    in.push_back(i);
  }
  send(in, injected);
}

// The screen point of a child control's centre.
POINT centreOf(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Where a caption button is (HTREDUCE, HTCLOSE), found through the window's own hit test.
std::optional<POINT> captionButton(HWND hwnd, LRESULT which) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  for (int y = r.top; y < r.top + 40; y += 2) {
    for (int x = r.right - 1; x > r.right - 200; x -= 2) {
      if (SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == which) return POINT{x - 3, y + 3};
    }
  }
  return std::nullopt;
}
std::optional<POINT> minimiseButton(HWND hwnd) { return captionButton(hwnd, HTREDUCE); }

void setAppsTheme(std::optional<DWORD> light) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0, nullptr,
                  0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (!key) return;
  if (light) {
    RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*light), sizeof(DWORD));
  } else {
    RegDeleteValueW(key, L"AppsUseLightTheme");
  }
  RegCloseKey(key);
}

// Without a window manager on the test display, Wine leaves the caption to one
// that is not there; it draws the frame itself (so the minimise button can be
// clicked) when told so for this program, before its first window.
const bool decorated = [] {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring exe(path, n);
  exe = exe.substr(exe.find_last_of(L"\\/") + 1);
  HKEY key = nullptr;
  const std::wstring sub = L"Software\\Wine\\AppDefaults\\" + exe + L"\\X11 Driver";
  if (RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegSetValueExW(key, L"Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 2 * sizeof(wchar_t));
  RegCloseKey(key);
  return true;
}();

struct NativeChat : ::testing::Test {
  void SetUp() override {
    setAppsTheme(std::nullopt);
    notice::MoveTo(5, 5);
    Options o;
    o.Title = "Chat with Jo Tech, Acme IT";
    o.Intro = "Type a message to Jo Tech here.";
    o.Technician = "Jo Tech";
    o.Provider = brand::FakeProviderContext("Acme IT");
    o.Recording = true;
    o.OnSend = [this](std::string_view t) {
      std::lock_guard lock(mu);
      sent.push_back(std::string(t));
      return accept.load();
    };
    // The keeper's clock stands still: a person's click is always within its 5 s.
    auto opened = openWith(o, openers{clock, openNative, nullptr});
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    win = *opened;
    hwnd = FindWindowW(L"TovraneSessionChat", nullptr);
    ASSERT_NE(hwnd, nullptr);
    transcript = GetDlgItem(hwnd, 10);
    input = GetDlgItem(hwnd, 11);
    sendButton = GetDlgItem(hwnd, 1);
  }
  void TearDown() override {
    if (win) win->Close();
    EXPECT_EQ(FindWindowW(L"TovraneSessionChat", nullptr), nullptr);
    setAppsTheme(std::nullopt);
  }
  std::vector<std::string> sentLines() {
    std::lock_guard lock(mu);
    return sent;
  }
  bool visible() { return IsWindowVisible(hwnd) && !IsIconic(hwnd); }
  void showFocused() {
    win->Show();
    ASSERT_TRUE(WaitUntil([&] { return visible() && GetForegroundWindow() == hwnd; }, kLimitMs));
    SetFocus(input);
  }
  // Input is taken in order: once a key typed after it shows in the input box, the
  // window's thread has handled all earlier input, and the messages that handling
  // posted. The key is injected, so that the keeper's last input stays what the
  // test made it; intoBox clicks into the box first (the person's click). The
  // box's text without the key, or nothing when it never showed.
  std::optional<std::string> afterEarlierInput(bool intoBox = false) {
    if (intoBox) click(centreOf(input), false);
    keys({'Q'}, true);
    std::string text;
    if (!WaitUntil(
            [&] {
              text = textOf(input);
              return text.find('q') != std::string::npos;
            },
            kLimitMs)) {
      return std::nullopt;
    }
    text = textOf(input);  // read again: the key may have come between a read's length and its text
    text.erase(std::remove(text.begin(), text.end(), 'q'), text.end());
    SetWindowTextW(input, win::ToWide(text).c_str());
    return text;
  }
  // The same for posted messages, which the window's thread takes in order: once a
  // character posted after them shows in the input box, they were handled.
  bool afterPostedMessages() {
    PostMessageW(input, WM_CHAR, 'q', 0);
    const bool seen = WaitUntil([&] { return textOf(input).find('q') != std::string::npos; }, kLimitMs);
    std::string text = textOf(input);
    text.erase(std::remove(text.begin(), text.end(), 'q'), text.end());
    SetWindowTextW(input, win::ToWide(text).c_str());
    return seen;
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<Window> win;
  HWND hwnd = nullptr, transcript = nullptr, input = nullptr, sendButton = nullptr;
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<bool> accept{true};
};

TEST_F(NativeChat, ATechniciansLineShowsItOnTopWithTheHeaderAndTheTranscript) {
  EXPECT_FALSE(IsWindowVisible(hwnd));  // hidden until there is something to see
  EXPECT_EQ(textOf(transcript), "Type a message to Jo Tech here.");
  win->Add(Line{"Jo Tech", "Hello, I am here to help.\nCan you see my pointer?"});
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(hwnd) != 0; }, kLimitMs));
  ASSERT_TRUE(WaitUntil([&] { return textOf(transcript).find("help.") != std::string::npos; }, kLimitMs));
  EXPECT_EQ(textOf(transcript), "Jo Tech:\r\nHello, I am here to help.\r\nCan you see my pointer?");
  EXPECT_EQ(textOf(hwnd), "Chat with Jo Tech, Acme IT");
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);

  // Placed at the work area's bottom right, 380 by 520 dp.
  RECT work{}, r{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right, work.right - 16);
  EXPECT_EQ(r.bottom, work.bottom - 16);
  EXPECT_EQ(r.right - r.left, 380);
  EXPECT_EQ(r.bottom - r.top, 520);

  win->Add(Line{"You", "Yes, I can.", true});
  win->Add(Line{"Jo Tech", "A name & more: &Send"});
  ASSERT_TRUE(WaitUntil([&] { return textOf(transcript).find("&Send") != std::string::npos; }, kLimitMs));
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  RECT c{};
  GetClientRect(hwnd, &c);
  // The screen once the header shows after the last redraw, with its state row,
  // and the Send button has painted (it paints on its own, later on a busy machine).
  const RECT stateRow{origin.x + 58, origin.y + 30, origin.x + c.right - 10, origin.y + 48};
  const POINT send = centreOf(sendButton);
  notice::Screenshot shot;
  auto at = [&](int x, int y) { return shot.At(origin.x + x, origin.y + y); };
  WaitUntil(
      [&] {
        shot = notice::GrabScreen();
        return Near(at(c.right - 4, 4), kPaperLight) && Near(at(14 + 17, 29 - 10), kPrimaryLight) &&
               shot.Has(stateRow, 0xB91C1C, 40) && Near(shot.At(send.x, send.y - 10), kPrimaryLight);
      },
      kLimitMs);
  notice::SavePNG(shot, "chat_native_light");
  EXPECT_TRUE(Near(at(c.right - 4, 4), kPaperLight)) << std::hex << at(c.right - 4, 4);   // header
  EXPECT_TRUE(Near(at(c.right / 2, 57), kLineLight)) << std::hex << at(c.right / 2, 57);  // its last row
  EXPECT_TRUE(Near(at(14 + 17, 29 - 10), kPrimaryLight)) << std::hex << at(14 + 17, 19);  // avatar
  EXPECT_TRUE(Near(at(3, 100), kFrameLight)) << std::hex << at(3, 100);                   // body
  EXPECT_TRUE(Near(at(c.right - 4, c.bottom - 4), kPaperLight)) << std::hex << at(c.right - 4, c.bottom - 4);
  EXPECT_TRUE(Near(shot.At(send.x, send.y - 10), kPrimaryLight)) << std::hex << shot.At(send.x, send.y - 10);
  // The initials, the name, the state row and the Send label are drawn (white or ink on their ground).
  const RECT avatar{origin.x + 20, origin.y + 18, origin.x + 42, origin.y + 40};  // inside the circle
  EXPECT_TRUE(shot.Has(avatar, 0xFFFFFF, 40));
  EXPECT_GT(shot.CountDarker(RECT{origin.x + 58, origin.y + 9, origin.x + 200, origin.y + 30}, 100), 20);
  EXPECT_GT(shot.CountDarker(RECT{origin.x + 58, origin.y + 30, origin.x + c.right - 10, origin.y + 48}, 160), 20);
  RECT sendRect{};
  GetWindowRect(sendButton, &sendRect);
  InflateRect(&sendRect, -18, -8);  // inside the rounded button
  EXPECT_TRUE(shot.Has(sendRect, 0xFFFFFF, 40));
  EXPECT_TRUE(shot.Has(sendRect, kPrimaryLight, 8));
  // The Recording badge's dot, red, somewhere in the state row.
  EXPECT_TRUE(shot.Has(RECT{origin.x + 58, origin.y + 30, origin.x + c.right - 10, origin.y + 48}, 0xB91C1C, 40));
}

TEST_F(NativeChat, TheInputBoxSendsCleanedTextAndEmptiesOnlyWhenTaken) {
  showFocused();
  SetWindowTextW(input, L"  Thanks, see you \r\n");
  click(centreOf(sendButton), false);
  ASSERT_TRUE(WaitUntil([&] { return !sentLines().empty(); }, kLimitMs));
  EXPECT_EQ(sentLines(), std::vector<std::string>{"Thanks, see you"});
  EXPECT_TRUE(WaitUntil([&] { return textOf(input).empty(); }, kLimitMs));

  SetWindowTextW(input, L"   ");  // blanks: nothing is sent, the box stays
  click(centreOf(sendButton), false);
  EXPECT_EQ(afterEarlierInput(true), "   ");
  EXPECT_EQ(sentLines().size(), 1u);

  accept = false;  // refused: the text stays in the box
  SetWindowTextW(input, L"later");
  SetFocus(input);
  keys({VK_RETURN}, false);  // Enter sends like the button
  ASSERT_TRUE(WaitUntil([&] { return sentLines().size() == 2; }, kLimitMs));
  EXPECT_EQ(sentLines()[1], "later");
  EXPECT_EQ(afterEarlierInput(), "later");
}

TEST_F(NativeChat, InjectedInputCannotCloseIt) {
  showFocused();
  keys({VK_MENU, VK_F4}, true);  // Alt+F4 by the technician's remote control
  EXPECT_TRUE(afterEarlierInput());
  EXPECT_TRUE(visible());
  keys({VK_ESCAPE}, true);
  EXPECT_TRUE(afterEarlierInput());
  EXPECT_TRUE(visible());
  SetFocus(input);
  keys({VK_ESCAPE}, false);  // the person's Escape hides it like the close button
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(hwnd); }, kLimitMs));
  // A new technician line brings it back without the focus.
  win->Add(Line{"Jo Tech", "One more thing."});
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(hwnd) != 0; }, kLimitMs));
  showFocused();
  keys({VK_MENU, VK_F4}, false);  // the person's Alt+F4
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(hwnd); }, kLimitMs));

  // The close button: the technician's click does nothing, the person's hides it.
  showFocused();
  const std::optional<POINT> close = captionButton(hwnd, HTCLOSE);
  ASSERT_TRUE(close.has_value());
  ASSERT_EQ(WindowFromPoint(*close), hwnd);
  click(*close, true);
  EXPECT_TRUE(afterEarlierInput(true));  // a click elsewhere, so the next one is no double click
  EXPECT_TRUE(visible()) << "an injected click on the close button hid the chat";
  click(*close, false);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(hwnd); }, kLimitMs));
}

TEST_F(NativeChat, OnlyThePersonMinimisesItAndAnythingElseIsUndone) {
  showFocused();
  const std::optional<POINT> button = minimiseButton(hwnd);
  ASSERT_TRUE(button.has_value());
  ASSERT_EQ(WindowFromPoint(*button), hwnd);
  click(*button, true);
  EXPECT_TRUE(afterEarlierInput(true));  // a click elsewhere, so the next one is no double click
  EXPECT_TRUE(visible()) << "an injected click minimised the chat";

  // Another program minimises it: it comes back at once, without the focus, on top.
  ShowWindow(hwnd, SW_MINIMIZE);
  EXPECT_TRUE(WaitUntil([&] { return visible(); }, kLimitMs));
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);

  showFocused();
  // Back in its place (a restored window gets its old rectangle a moment later).
  ASSERT_TRUE(WaitUntil(
      [&] {
        RECT wr{};
        GetWindowRect(hwnd, &wr);
        return wr.left >= 0;
      },
      kLimitMs));
  const std::optional<POINT> again = minimiseButton(hwnd);
  ASSERT_TRUE(again.has_value());
  click(*again, false);
  ASSERT_TRUE(WaitUntil([&] { return IsIconic(hwnd) != 0; }, kLimitMs)) << "the person's click did not minimise";
  // The keeper's check, run now instead of waited for, and whatever it posted.
  SendMessageW(hwnd, WM_TIMER, onTopTimerID, 0);
  EXPECT_TRUE(afterPostedMessages());
  EXPECT_TRUE(IsIconic(hwnd)) << "the person's minimise was undone";
  win->Show();  // restored by the person's Chat button
  EXPECT_TRUE(WaitUntil([&] { return visible(); }, kLimitMs));
}

TEST_F(NativeChat, FollowsTheAppColourModeAndShowsTheTechnicianTyping) {
  win->Add(Line{"Jo Tech", "Hello"});
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(hwnd) != 0; }, kLimitMs));
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  RECT c{};
  GetClientRect(hwnd, &c);
  const RECT row{origin.x + 58, origin.y + 30, origin.x + c.right - 10, origin.y + 48};
  // The header drawn, with its state row (the Recording badge).
  ASSERT_TRUE(WaitUntil(
      [&] {
        const notice::Screenshot s = notice::GrabScreen();
        return Near(s.At(origin.x + c.right - 4, origin.y + 4), kPaperLight) && s.Has(row, 0xB91C1C, 40);
      },
      kLimitMs));
  const int before = notice::GrabScreen().CountDarker(row, 160);
  win->Typing(true);
  notice::Screenshot typing;
  EXPECT_TRUE(WaitUntil(
      [&] {
        typing = notice::GrabScreen();
        return typing.CountDarker(row, 160) > before + 20;  // "Jo Tech is typing..."
      },
      kLimitMs))
      << typing.CountDarker(row, 160) << " dark pixels in the state row, " << before << " before";
  notice::SavePNG(typing, "chat_native_typing");

  setAppsTheme(0);
  SendMessageTimeoutW(hwnd, WM_SETTINGCHANGE, 0, LPARAM(L"ImmersiveColorSet"), SMTO_NORMAL, 2000, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Near(notice::GrabScreen().At(origin.x + c.right - 4, origin.y + 4), kPaperDark); },
                        kLimitMs));
  const notice::Screenshot dark = notice::GrabScreen();
  notice::SavePNG(dark, "chat_native_dark");
  EXPECT_TRUE(Near(dark.At(origin.x + 3, origin.y + 100), 0x0F1622))
      << std::hex << dark.At(origin.x + 3, origin.y + 100);
}

}  // namespace
}  // namespace fernlight::chatwin
