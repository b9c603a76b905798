// The main window on a real screen: every screen driven through the UI operations,
// probed by control positions and pixels, answered through real input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "cmd/kt-fernlight/main_window/main_window.h"
#include "cmd/kt-fernlight/session/texts.h"
#include "internal/base/context.h"
#include "internal/base/fake_clock.h"
#include "internal/base/thread.h"
#include "internal/base/text.h"
#include "internal/brand/fake_provider.h"
#include "internal/notice/screen_probe_windows.h"
#include "internal/notice/model.h"
#include "internal/win/gdi_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {
namespace {

using notice::ClickAt;
using notice::GrabScreen;
using notice::Near;
using notice::SavePNG;
using notice::Screenshot;
using notice::WaitUntil;

std::string windowText(HWND h) {
  wchar_t buf[2048] = {};
  const int n = GetWindowTextW(h, buf, 2048);
  return base::UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), std::size_t(n)));
}

void keys(const std::vector<WORD>& vks) {
  for (WORD vk : vks) {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
  }
}

void setAppsTheme(DWORD light) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0, nullptr,
                  0, KEY_SET_VALUE, nullptr, &key, nullptr);
  RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&light), sizeof(light));
  RegCloseKey(key);
}

// Screenshots go into a folder beside the test program, in the build tree, unless
// the run names another.
void artefactsBesideProgram() {
  if (const char* a = std::getenv("FERNLIGHT_ARTIFACTS"); a && *a) return;
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  dir = dir.substr(0, dir.find_last_of("\\/") + 1) + "main_window_artefacts";
  _putenv_s("FERNLIGHT_ARTIFACTS", dir.c_str());
}

bool iconLive(HICON h) {
  ICONINFO info{};
  if (!h || !GetIconInfo(h, &info)) return false;
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return true;
}

// The bar's card window (its shadow has the same class and no title).
HWND findBar() {
  for (HWND w = FindWindowExW(nullptr, nullptr, L"TovraneSupportWidget", nullptr); w;
       w = FindWindowExW(nullptr, w, L"TovraneSupportWidget", nullptr)) {
    if (!(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TRANSPARENT)) return w;
  }
  return nullptr;
}

struct Window : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::atomic<int> quits = 0;
  std::shared_ptr<UI> ui;
  HWND main = nullptr;
  base::Context ctx;
  bool finished = false;

  void SetUp() override {
    artefactsBesideProgram();
    notice::MoveTo(5, GetSystemMetrics(SM_CYSCREEN) - 5);
    auto made = newPlatformUI(base::Logger(), UIOptions{clock, [this] { ++quits; }});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    ui = *made;
    main = FindWindowW(L"VarnaskFernlight", L"Quenvo Fernlight");
    ASSERT_NE(main, nullptr);
  }
  void TearDown() override {
    if (!finished && ui) finish("Bye", true);
  }

  HWND item(int id) { return GetDlgItem(main, id); }
  // What the system tells a window that has moved to a monitor of another DPI.
  void changeDPI(int dpi) {
    RECT wr{};
    GetWindowRect(main, &wr);
    SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), LPARAM(&wr));
  }
  // The control with the keyboard focus on the window's own thread.
  HWND focus() {
    GUITHREADINFO gi{};
    gi.cbSize = sizeof(gi);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &gi)) return nullptr;
    return gi.hwndFocus;
  }
  // A key posted to the focused control, through the window's message loop (and so
  // its dialog keys) as typed keys arrive.
  void postKey(WORD vk) {
    HWND f = focus();
    ASSERT_NE(f, nullptr);
    PostMessageW(f, WM_KEYDOWN, vk, 1);
    PostMessageW(f, WM_KEYUP, vk, LPARAM(0xC0000001));
  }
  // Waits until the screen's step has run to its end (the focus is set last).
  void waitFocus(int id) {
    ASSERT_TRUE(WaitUntil([&] { return focus() == item(id) && GetForegroundWindow() == main; }));
  }
  // A control's rectangle in the main window's client coordinates.
  RECT clientRect(int id) {
    RECT r{};
    GetWindowRect(item(id), &r);
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  POINT screenCentre(int id) {
    RECT r{};
    GetWindowRect(item(id), &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  // Runs a UI call (which queues to the UI thread) and waits until the body shows want.
  void waitBody(std::string_view want) {
    ASSERT_TRUE(WaitUntil([&] { return windowText(item(kBodyID)).find(want) != std::string::npos; }))
        << windowText(item(kBodyID));
  }
  // Waits until the body shows exactly text (with its line feeds as the window
  // has them).
  void waitBodyIs(std::string_view text) {
    std::string want;
    for (char c : text) {
      if (c == '\n') want += '\r';
      want += c;
    }
    ASSERT_TRUE(WaitUntil([&] { return windowText(item(kBodyID)) == want; })) << windowText(item(kBodyID));
  }
  std::vector<std::string> shownButtons() {
    std::vector<std::string> out;
    for (int id = kFirstButtonID; id < kFirstButtonID + 4; ++id) {
      if (IsWindowVisible(item(id))) out.push_back(windowText(item(id)));
    }
    return out;
  }

  // Whether the screen shows what checkLayout judges of the window: on a busy
  // machine the screen shows the controls one by one, and the previous screen's for
  // a while.
  bool drawn(const Screenshot& s) {
    const std::uint32_t bg = GetSysColor(COLOR_WINDOW);
    const std::uint32_t bgRGB = ((bg & 0xFF) << 16) | (bg & 0xFF00) | ((bg >> 16) & 0xFF);
    POINT probe{600, 80};
    ClientToScreen(main, &probe);
    if (!Near(s.At(probe.x, probe.y), bgRGB, 4)) return false;
    // The title and the body show their text.
    for (int id : {kTitleID, kBodyID}) {
      RECT r{};
      if (IsWindowVisible(item(id)) && !windowText(item(id)).empty() && GetWindowRect(item(id), &r) &&
          s.CountDarker(r, 100) <= 20) {
        return false;
      }
    }
    // Every shown button has its label on the screen, and a hidden one's slot is empty.
    for (int id = kFirstButtonID; id < kFirstButtonID + 4; ++id) {
      RECT r{};
      if (!GetWindowRect(item(id), &r)) continue;
      const int dark = s.CountDarker(r, 100);
      if (IsWindowVisible(item(id)) ? dark == 0 : dark != 0) return false;
    }
    return true;
  }

  // The screen once the window has drawn, saved as an artefact.
  Screenshot shot(const std::string& name) {
    RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Screenshot s;
    WaitUntil([&] {
      s = GrabScreen();
      return drawn(s);
    });
    SavePNG(s, "main_" + name);
    return s;
  }

  // Checks the controls sit where the layout says, and their pixels.
  void checkLayout(const Screenshot& s, bool code, int buttons) {
    const MainLayout l = mainLayout(scaleFor(96));
    RECT client{};
    GetClientRect(main, &client);
    EXPECT_EQ(client.right, l.width);
    EXPECT_EQ(client.bottom, l.height);
    auto expectBox = [&](int id, const Box& b) {
      const RECT r = clientRect(id);
      EXPECT_EQ(r.left, b.x) << id;
      EXPECT_EQ(r.top, b.y) << id;
      EXPECT_EQ(r.right - r.left, b.w) << id;
      EXPECT_EQ(r.bottom - r.top, b.h) << id;
    };
    expectBox(kIconID, l.icon);
    expectBox(kTitleID, l.title);
    expectBox(kBodyID, code ? l.body : l.bodyTall);
    expectBox(kEditID, l.edit);
    expectBox(kNoteID, l.note);
    EXPECT_EQ(IsWindowVisible(item(kEditID)) != 0, code);
    for (int j = 0; j < 4; ++j) {
      expectBox(kFirstButtonID + j, l.buttons[std::size_t(j)]);
      EXPECT_EQ(IsWindowVisible(item(kFirstButtonID + j)) != 0, j >= 4 - buttons) << j;
    }
    POINT origin{0, 0};
    ClientToScreen(main, &origin);
    auto screenRect = [&](const Box& b) {
      return RECT{origin.x + b.x, origin.y + b.y, origin.x + b.x + b.w, origin.y + b.y + b.h};
    };
    // Title and body text are drawn; shown buttons have their labels; the empty
    // slots show nothing but the window's background.
    EXPECT_GT(s.CountDarker(screenRect(l.title), 100), 20);
    EXPECT_GT(s.CountDarker(screenRect(l.body), 100), 20);
    for (int j = 0; j < 4; ++j) {
      const int dark = s.CountDarker(screenRect(l.buttons[std::size_t(j)]), 100);
      if (j >= 4 - buttons) {
        EXPECT_GT(dark, 10) << "slot " << j;
      } else {
        EXPECT_EQ(dark, 0) << "slot " << j;
      }
    }
    if (code) {
      EXPECT_GT(s.CountDarker(screenRect(l.edit), 160), 40);  // the box's border
    }
  }

  // Everything the screen shown says is there to read: each text control holds its
  // whole text in its own font, the controls overlap nowhere and stay inside the
  // client area, and the window lies on its monitor's work area.
  void expectAllInView(const std::string& screen) {
    RECT client{};
    GetClientRect(main, &client);
    for (int id : {kTitleID, kBodyID, kNoteID}) {
      const std::wstring text = win::ToWide(windowText(item(id)));
      if (text.empty()) continue;
      RECT box{};
      GetClientRect(item(id), &box);
      win::WindowDC dc(item(id));
      win::Selection sel(dc.Get(), HFONT(SendMessageW(item(id), WM_GETFONT, 0, 0)));
      RECT need{0, 0, box.right, 0};
      DrawTextW(dc.Get(), text.c_str(), int(text.size()), &need,
                DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
      const std::string start = win::ToUTF8(text.substr(0, 40));
      EXPECT_LE(need.bottom, box.bottom) << screen << ": control " << id << " cuts off \"" << start << "...\"";
      EXPECT_LE(need.right, box.right) << screen << ": control " << id << " too narrow for \"" << start << "...\"";
    }
    std::vector<std::pair<int, RECT>> shown;
    for (int id : {kIconID, kTitleID, kBodyID, kEditID, kNoteID, kFirstButtonID, kFirstButtonID + 1, kFirstButtonID + 2,
                   kFirstButtonID + 3}) {
      if (IsWindowVisible(item(id))) shown.push_back({id, clientRect(id)});
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const RECT& a = shown[i].second;
      EXPECT_TRUE(a.left >= 0 && a.top >= 0 && a.right <= client.right && a.bottom <= client.bottom)
          << screen << ": control " << shown[i].first << " outside the window";
      for (std::size_t j = i + 1; j < shown.size(); ++j) {
        RECT both{};
        EXPECT_FALSE(IntersectRect(&both, &a, &shown[j].second))
            << screen << ": controls " << shown[i].first << " and " << shown[j].first << " overlap";
      }
    }
    RECT wr{};
    GetWindowRect(main, &wr);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &mi));
    EXPECT_TRUE(wr.left >= mi.rcWork.left && wr.top >= mi.rcWork.top && wr.right <= mi.rcWork.right &&
                wr.bottom <= mi.rcWork.bottom)
        << screen << ": the window leaves the screen";
  }

  // Every shown button's label, in the font the button has, fits its client width
  // less the padding on either side.
  void expectLabelsFit(const std::string& screen, int dpi) {
    const int pad = px(kButtonPad, scaleFor(unsigned(dpi)));
    for (int id = kFirstButtonID; id < kFirstButtonID + 4; ++id) {
      if (!IsWindowVisible(item(id))) continue;
      const std::wstring label = win::ToWide(windowText(item(id)));
      RECT box{};
      GetClientRect(item(id), &box);
      win::WindowDC dc(item(id));
      win::Selection sel(dc.Get(), HFONT(SendMessageW(item(id), WM_GETFONT, 0, 0)));
      SIZE size{};
      ASSERT_TRUE(GetTextExtentPoint32W(dc.Get(), label.c_str(), int(label.size()), &size));
      EXPECT_LE(size.cx, box.right - 2 * pad) << screen << ": \"" << win::ToUTF8(label) << "\" is " << size.cx
                                              << " pixels wide in a button of " << box.right;
      EXPECT_LE(size.cy, box.bottom) << screen << ": \"" << win::ToUTF8(label) << "\" too tall";
    }
  }

  // Shows every screen at every DPI, with the longest names the gateway can send (a
  // technician's as long as a 64 KiB message allows and a provider's display name of
  // 200 UTF-16 units, in the widest letters and in words), every note and end text,
  // and runs check on each, named.
  void everyScreen(const std::function<void(const std::string&)>& check, bool shots) {
    auto words = [](std::string_view word, std::size_t n) {
      std::string s;
      while (s.size() + word.size() < n) s += std::string(word) + " ";
      return s + std::string(word);
    };
    struct Names {
      const char* what;
      std::string technician, company;
    };
    const Names names[] = {
        {"W and M", std::string(65000, 'W'), std::string(200, 'M')},
        {"@", std::string(65000, '@'), std::string(200, '@')},
        {"words", words("WWWWWWW", 65000), words("MMMMMMM", 200)},
    };
    const std::string_view notes[] = {text::NOTE_EMPTY, text::NOTE_LOCKED, text::NOTE_WRONG};
    const std::string_view messages[] = {text::NOADMIN,        text::ELEVATING, text::INSTALLING, text::NOINSTALL,
                                         text::INSTALL_FAILED, text::INSTALLED, text::DROPPED,    text::BACK};
    const std::string_view finals[] = {text::REACH,  text::VERIFY, text::LOST,  text::WITHDRAWN,
                                       text::REFUSE, text::SHARE,  text::ENDED, text::NOTICE};
    for (const int dpi : {96, 120, 144, 192}) {
      changeDPI(dpi);
      const std::string at = std::to_string(dpi) + " dpi, ";
      for (std::string_view note : notes) {
        auto [c, cancel] = base::WithCancel(ctx);
        auto got = std::async(std::launch::async, [&, c = c] { return ui->AskCode(c, note); });
        waitBodyIs(codeText(note));
        check(at + "code entry: " + std::string(note));
        if (shots && note == text::NOTE_WRONG) shot("code_" + std::to_string(dpi));
        cancel();
        got.get();
      }
      ui->Status(text::CONNECTING);
      waitBodyIs(text::CONNECTING);
      check(at + "status");
      for (const Names& n : names) {
        const auto provider = brand::FakeProviderContext(n.company);
        for (const bool recorded : {false, true}) {
          auto [c, cancel] = base::WithCancel(ctx);
          auto got = std::async(std::launch::async,
                                [&, c = c] { return ui->AskConsent(c, n.technician, recorded, provider); });
          waitBodyIs(consentText(n.technician, recorded, provider));
          check(at + "consent, " + n.what + (recorded ? ", recorded" : ""));
          if (shots && recorded && &n == &names[0]) shot("consent_longest_" + std::to_string(dpi));
          cancel();
          got.get();
        }
        ConnectedInfo info;
        info.Provider = provider;
        info.Technician = n.technician;
        info.Chat = true;
        info.AllowInstall = true;
        info.Recorded = true;
        ASSERT_FALSE(ui->ShowConnected(info, Actions{[] {}, [] {}, [] {}, [] {}}));
        waitBodyIs(connectedText(info));
        check(at + "connected, " + n.what);
        if (&n == &names[0]) {
          for (std::string_view m : messages) {
            ui->Message(m);
            ASSERT_TRUE(WaitUntil([&] { return windowText(item(kNoteID)) == m; }));
            check(at + "connected, note: " + std::string(m));
          }
          if (shots) shot("connected_longest_" + std::to_string(dpi));
        }
      }
      // The end screen's texts, on a screen of the same form that does not end the window.
      for (std::string_view f : finals) {
        ui->Status(f);
        waitBodyIs(f);
        check(at + "end: " + std::string(f));
      }
    }
  }

  void finish(const std::string& text, bool press) {
    finished = true;
    auto done = std::async(std::launch::async, [&] { ui->Finish(text); });
    waitBody(text);
    if (press) {
      const POINT c = screenCentre(kFirstButtonID + 3);
      ClickAt(c.x, c.y);
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(IsWindow(main));
  }
};

TEST_F(Window, StartingScreen) {
  EXPECT_EQ(windowText(item(kTitleID)), "Quenvo Fernlight");
  EXPECT_EQ(windowText(item(kBodyID)), "Starting...");
  const Screenshot s = shot("starting");
  checkLayout(s, false, 0);
  // The window sits across the middle, a third of the way down.
  RECT wr{};
  GetWindowRect(main, &wr);
  EXPECT_EQ(wr.left, (GetSystemMetrics(SM_CXSCREEN) - (wr.right - wr.left)) / 2);
  EXPECT_EQ(wr.top, (GetSystemMetrics(SM_CYSCREEN) - (wr.bottom - wr.top)) / 3);
  EXPECT_EQ(GetWindowLongW(main, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
}

TEST_F(Window, CodeEntryTypedAndConnected) {
  auto got = std::async(std::launch::async, [&] { return ui->AskCode(ctx, "That code is not right."); });
  waitBody("Type the 6 digit code");
  EXPECT_EQ(windowText(item(kBodyID)),
            "That code is not right.\r\n\r\nType the 6 digit code your technician gave you, then press Connect.");
  EXPECT_EQ(shownButtons(), (std::vector<std::string>{"Connect", "Close"}));
  waitFocus(kEditID);
  keys({'1', '2', 'A', '3', '4', '5', '6', '7', '8'});  // letters are refused, 6 at most
  ASSERT_TRUE(WaitUntil([&] { return windowText(item(kEditID)) == "123456"; })) << windowText(item(kEditID));
  checkLayout(shot("code"), true, 2);
  const POINT c = screenCentre(kFirstButtonID + 2);
  ClickAt(c.x, c.y);
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), std::optional<std::string>("123456"));

  // Asked again, the digits are still there; Enter answers like Connect.
  auto again = std::async(std::launch::async, [&] { return ui->AskCode(ctx, ""); });
  ASSERT_TRUE(WaitUntil([&] { return windowText(item(kBodyID)).starts_with("Type"); }));
  waitFocus(kEditID);
  postKey(VK_BACK);
  // The edit control removes the digit on the WM_CHAR that the key-down turns into,
  // which is queued behind anything posted meanwhile: wait for it before Enter.
  ASSERT_TRUE(WaitUntil([&] { return windowText(item(kEditID)) == "12345"; })) << windowText(item(kEditID));
  postKey(VK_RETURN);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(again.get(), std::optional<std::string>("12345"));
}

TEST_F(Window, ClosingBeforeACodeGivesNothing) {
  struct Case {
    const char* name;
    std::function<void(Window&)> close;
  };
  const Case cases[] = {
      {"close box", [](Window& w) { PostMessageW(w.main, WM_CLOSE, 0, 0); }},
      {"Escape", [](Window& w) { w.postKey(VK_ESCAPE); }},
      {"Close button",
       [](Window& w) {
         const POINT c = w.screenCentre(kFirstButtonID + 3);
         ClickAt(c.x, c.y);
       }},
  };
  for (const Case& c : cases) {
    // A note of its own for each case, so the test waits for this very screen.
    auto got = std::async(std::launch::async, [&] { return ui->AskCode(ctx, c.name); });
    waitBody(std::string(c.name) + "\r\n\r\nType the 6 digit code");
    waitFocus(kEditID);
    c.close(*this);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), std::nullopt) << c.name;
    EXPECT_TRUE(IsWindow(main)) << c.name;  // closing only answers
  }
}

TEST_F(Window, StatusScreen) {
  ui->Status("Connecting to your IT support...");
  waitBody("Connecting to your IT support...");
  EXPECT_EQ(shownButtons(), (std::vector<std::string>{"Close"}));
  checkLayout(shot("status"), false, 1);
  const POINT c = screenCentre(kFirstButtonID + 3);
  ClickAt(c.x, c.y);
  ASSERT_TRUE(WaitUntil([&] { return quits.load() == 1; }));
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return quits.load() == 2; }));
}

TEST_F(Window, ConsentScreen) {
  struct Case {
    const char* name;
    std::function<void(Window&)> answer;
    bool want;
  };
  const Case cases[] = {
      {"Allow",
       [](Window& w) {
         const POINT c = w.screenCentre(kFirstButtonID + 2);
         ClickAt(c.x, c.y);
       },
       true},
      {"Refuse",
       [](Window& w) {
         const POINT c = w.screenCentre(kFirstButtonID + 3);
         ClickAt(c.x, c.y);
       },
       false},
      {"Enter takes the default, Refuse", [](Window& w) { w.postKey(VK_RETURN); }, false},
      {"Escape", [](Window& w) { w.postKey(VK_ESCAPE); }, false},
  };
  const auto provider = brand::FakeProviderContext("Acme & Sons IT");
  bool first = true;
  int n = 0;
  for (const Case& c : cases) {
    const std::string who = "Jo Tech " + std::to_string(++n);
    auto got = std::async(std::launch::async, [&] { return ui->AskConsent(ctx, who, first, provider); });
    waitBody(who + " from Acme & Sons IT wants to see and control your screen.");
    EXPECT_EQ(shownButtons(), (std::vector<std::string>{"Allow", "Refuse"}));
    if (first) checkLayout(shot("consent"), false, 2);
    first = false;
    waitFocus(kFirstButtonID + 3);
    c.answer(*this);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), c.want) << c.name;
  }
}

TEST_F(Window, ConsentWarningStaysInView) {
  const std::string technician = "Jo\u202E\n" + std::string(400, 'W');
  const auto provider = brand::FakeProviderContext(std::string(200, 'M'));
  auto got = std::async(std::launch::async, [&] { return ui->AskConsent(ctx, technician, true, provider); });
  waitBody("Only choose Allow");
  const std::string body = windowText(item(kBodyID));
  EXPECT_GT(body.find("\r\n"), body.find(" from "));  // no line break from the name
  EXPECT_EQ(body.substr(0, 8), "Jo\uFFFD\uFFFD");
  // The text up to the end of the warning fits the body control.
  const std::size_t end = body.find("at any time.");
  ASSERT_NE(end, std::string::npos);
  const std::u16string w16 = base::UTF8ToUTF16(body.substr(0, end + 12));
  const std::wstring warning(w16.begin(), w16.end());
  const RECT bodyRect = clientRect(kBodyID);
  HDC dc = GetDC(item(kBodyID));
  HGDIOBJ old = SelectObject(dc, HFONT(SendMessageW(item(kBodyID), WM_GETFONT, 0, 0)));
  RECT need{0, 0, bodyRect.right - bodyRect.left, 0};
  DrawTextW(dc, warning.c_str(), int(warning.size()), &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(item(kBodyID), dc);
  EXPECT_LE(need.bottom, bodyRect.bottom - bodyRect.top);
  EXPECT_LE(need.right, bodyRect.right - bodyRect.left);
  shot("consent_long_names");
  waitFocus(kFirstButtonID + 3);
  postKey(VK_ESCAPE);
  EXPECT_FALSE(got.get());
}

TEST_F(Window, DPIChangeFreesTheOldFontsAndIcons) {
  struct Held {
    std::vector<HFONT> fonts;
    std::vector<HICON> icons;
  };
  auto held = [&] {
    Held h;
    for (int id : {kTitleID, kBodyID, kEditID, kNoteID, kFirstButtonID, kFirstButtonID + 3}) {
      h.fonts.push_back(HFONT(SendMessageW(item(id), WM_GETFONT, 0, 0)));
    }
    h.icons = {HICON(SendMessageW(item(kIconID), STM_GETICON, 0, 0)),
               HICON(SendMessageW(main, WM_GETICON, ICON_SMALL, 0)), HICON(SendMessageW(main, WM_GETICON, ICON_BIG, 0)),
               HICON(GetClassLongPtrW(main, GCLP_HICONSM)), HICON(GetClassLongPtrW(main, GCLP_HICON))};
    return h;
  };
  Held before = held();
  for (int dpi : {144, 120, 96}) {
    changeDPI(dpi);
    const Held now = held();
    for (std::size_t i = 0; i < now.fonts.size(); ++i) {
      EXPECT_EQ(GetObjectType(now.fonts[i]), DWORD(OBJ_FONT)) << dpi << " control " << i;
      EXPECT_EQ(GetObjectType(before.fonts[i]), 0u) << dpi << " old font of control " << i << " still there";
    }
    for (std::size_t i = 0; i < now.icons.size(); ++i) {
      EXPECT_TRUE(iconLive(now.icons[i])) << dpi << " icon " << i;
      EXPECT_FALSE(iconLive(before.icons[i])) << dpi << " old icon " << i << " still there";
    }
    before = now;
  }
  checkLayout(shot("dpi_back_to_96"), false, 0);
}

// The family a control's font asks for, and the one the system draws it with.
std::pair<std::string, std::string> faces(HWND control) {
  const HFONT font = HFONT(SendMessageW(control, WM_GETFONT, 0, 0));
  LOGFONTW lf{};
  GetObjectW(font, sizeof(lf), &lf);
  win::WindowDC dc(control);
  win::Selection sel(dc.Get(), font);
  wchar_t drawn[LF_FACESIZE] = {};
  GetTextFaceW(dc.Get(), LF_FACESIZE, drawn);
  return {win::ToUTF8(lf.lfFaceName), win::ToUTF8(drawn)};
}

bool systemHas(std::string_view face) {
  const std::wstring name = win::ToWide(face);
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(lf.lfFaceName, name.c_str(), LF_FACESIZE);
  bool found = false;
  win::WindowDC screen(nullptr);
  EnumFontFamiliesExW(
      screen.Get(), &lf,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
        *reinterpret_cast<bool*>(found) = true;
        return 0;
      },
      LPARAM(&found), 0);
  return found;
}

// Without Segoe UI (Wine) the window asks for the first family of its list that is
// there, and its texts come out in one with Segoe-like widths, so that what fits
// here fits on Windows.
TEST_F(Window, TextFacesWithSegoeLikeWidths) {
  struct Case {
    int id;
    const std::array<std::string_view, 3>& list;
    std::vector<std::string> drawnIn;
  };
  const std::vector<std::string> text = {"Segoe UI", "Liberation Sans"}, code = {"Consolas", "Liberation Mono"};
  const Case cases[] = {{kTitleID, kTextFaces, text},
                        {kBodyID, kTextFaces, text},
                        {kNoteID, kTextFaces, text},
                        {kFirstButtonID + 3, kTextFaces, text},
                        {kEditID, kCodeFaces, code}};
  for (const Case& c : cases) {
    std::string want;
    for (std::string_view f : c.list) {
      if (systemHas(f)) {
        want = std::string(f);
        break;
      }
    }
    const auto [asked, drawn] = faces(item(c.id));
    EXPECT_EQ(asked, want) << "control " << c.id;
    EXPECT_NE(std::find(c.drawnIn.begin(), c.drawnIn.end(), drawn), c.drawnIn.end())
        << "control " << c.id << " drawn in " << drawn;
  }
}

// Every sentence of every screen is there to read at every DPI.
TEST_F(Window, EveryTextInViewAtEveryDPI) {
  everyScreen([&](const std::string& screen) { expectAllInView(screen); }, true);
}

// Every button of every screen shows its whole label at every DPI.
TEST_F(Window, EveryButtonLabelFitsAtEveryDPI) {
  everyScreen([&](const std::string& screen) { expectLabelsFit(screen, std::stoi(screen)); }, false);
}

TEST_F(Window, ConnectedScreenAndBar) {
  for (DWORD light : {1u, 0u}) {
    setAppsTheme(light);
    std::atomic<int> ends = 0, elevates = 0, installs = 0, chats = 0;
    Actions a{[&] { ++ends; }, [&] { ++elevates; }, [&] { ++installs; }, [&] { ++chats; }};
    ConnectedInfo info;
    info.Provider = brand::FakeProviderContext("Acme IT");
    info.Technician = "Jo Tech";
    info.Chat = true;
    info.AllowInstall = true;
    info.Recorded = light == 0;
    ASSERT_FALSE(ui->ShowConnected(info, a));
    waitBody("Jo Tech from Acme IT can see and control your screen.");
    EXPECT_EQ(shownButtons(),
              (std::vector<std::string>{"Chat", "Run as administrator", "Install agent", "End session"}));
    HWND bar = findBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(windowText(bar), info.Recorded ? "Acme IT is connected. Jo Tech can see and control this screen. This "
                                               "session is being recorded."
                                             : "Acme IT is connected. Jo Tech can see and control this screen.");
    const std::string name = light ? "connected_light" : "connected_dark";
    const Screenshot s = shot(name);
    checkLayout(s, false, 4);
    RECT br{};
    GetWindowRect(bar, &br);
    const notice::Palette& pal = notice::PaletteFor(light == 0);
    EXPECT_TRUE(Near(s.At(br.left + 6, (br.top + br.bottom) / 2), notice::ARGB(pal.Background) & 0xFFFFFF));
    EXPECT_TRUE(s.Has(br, notice::ARGB(info.Recorded ? notice::DotRecording : notice::DotConnected) & 0xFFFFFF, 24));

    // The window's buttons.
    const POINT chat = screenCentre(kFirstButtonID);
    ClickAt(chat.x, chat.y);
    ASSERT_TRUE(WaitUntil([&] { return chats.load() == 1; }));
    const POINT elevate = screenCentre(kFirstButtonID + 1);
    ClickAt(elevate.x, elevate.y);
    ASSERT_TRUE(WaitUntil([&] { return chats.load() == 1 && elevates.load() == 1; }))
        << chats.load() << " " << elevates.load() << " fg " << (GetForegroundWindow() == main);

    // The bar's End session, found by its red stop symbol (the first red from the
    // left), reaches End on its task.
    POINT red{-1, -1};
    for (int x = br.left; x < br.right && red.x < 0; ++x) {
      if (Near(s.At(x, (br.top + br.bottom) / 2), notice::ARGB(pal.EndIcon) & 0xFFFFFF, 24)) {
        red = POINT{x, (br.top + br.bottom) / 2};
      }
    }
    ASSERT_GE(red.x, 0);
    ClickAt(red.x + 40, red.y);
    ASSERT_TRUE(WaitUntil([&] { return ends.load() == 1; }));
    // Once ended from the bar, the bar's end and close do nothing more.
    ClickAt(red.x + 40, red.y);
    PostMessageW(bar, WM_CLOSE, 0, 0);
    WaitUntil([&] { return ends.load() > 1; }, 500);
    EXPECT_EQ(ends.load(), 1);
    // The window's own End session still does.
    const POINT e = screenCentre(kFirstButtonID + 3);
    ClickAt(e.x, e.y);
    ASSERT_TRUE(WaitUntil([&] { return ends.load() == 2; }));

    // Install asks first: No does nothing, Yes installs once.
    for (int answer : {IDNO, IDYES}) {
      const POINT c = screenCentre(kFirstButtonID + 2);
      ClickAt(c.x, c.y);
      HWND box = nullptr;
      ASSERT_TRUE(
          WaitUntil([&] { return (box = FindWindowW(L"#32770", L"Install for unattended access")) != nullptr; }));
      if (answer == IDYES) SavePNG(GrabScreen(), "main_install_" + name);
      PostMessageW(box, WM_COMMAND, answer, 0);
      ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return installs.load() == 1; }));
    EXPECT_EQ(installs.load(), 1);
  }
  setAppsTheme(1);
}

TEST_F(Window, ReconnectingAndMessage) {
  ui->Reconnecting(true);  // before any bar: nothing
  ConnectedInfo info;
  info.Provider = brand::FakeProviderContext("Acme IT");
  info.Elevated = true;
  ASSERT_FALSE(ui->ShowConnected(info, Actions{}));
  waitBody("Your technician from Acme IT");
  EXPECT_EQ(shownButtons(), (std::vector<std::string>{"End session"}));
  HWND bar = findBar();
  ASSERT_NE(bar, nullptr);
  ui->Reconnecting(true);
  ui->Message("Reconnecting to your IT support...");
  ASSERT_TRUE(WaitUntil([&] { return windowText(item(kNoteID)) == "Reconnecting to your IT support..."; }));
  Screenshot s;
  RECT br{};
  ASSERT_TRUE(WaitUntil([&] {
    GetWindowRect(bar, &br);
    s = GrabScreen();
    return s.Has(br, notice::ARGB(notice::DotReconnecting) & 0xFFFFFF, 24) && drawn(s);
  }));
  SavePNG(s, "main_reconnecting");
  checkLayout(s, false, 1);
  ui->Reconnecting(false);
  ASSERT_TRUE(WaitUntil([&] {
    GetWindowRect(bar, &br);
    s = GrabScreen();
    return s.Has(br, notice::ARGB(notice::DotConnected) & 0xFFFFFF, 24);
  }));
  SavePNG(s, "main_message");
}

TEST_F(Window, FinishWhenClosed) {
  ASSERT_FALSE(ui->ShowConnected(ConnectedInfo{}, Actions{}));
  waitBody("Your technician");
  ASSERT_NE(findBar(), nullptr);
  auto done = std::async(std::launch::async, [&] { ui->Finish("The session has ended."); });
  waitBody("The session has ended.");
  EXPECT_EQ(shownButtons(), (std::vector<std::string>{"Close"}));
  EXPECT_EQ(FindWindowW(L"TovraneSupportWidget", nullptr), nullptr);  // the bar went first
  checkLayout(shot("finish"), false, 1);
  finished = true;
  waitFocus(kFirstButtonID + 3);
  postKey(VK_RETURN);  // Close is the default button
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(IsWindow(main));
  // With the window gone, the operations answer at once.
  EXPECT_EQ(ui->AskCode(ctx, ""), std::nullopt);
  ui->Finish("again");
}

TEST_F(Window, FinishTimesOut) {
  finished = true;
  auto done = std::async(std::launch::async, [&] { ui->Finish("The session has ended."); });
  waitBody("The session has ended.");
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(std::chrono::seconds(19));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(IsWindow(main));
  clock->Advance(std::chrono::seconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(IsWindow(main));
}

}  // namespace
}  // namespace fernlight::app

namespace fernlight::app {
namespace {

// The bare window surface: its own queue, seen from the threads that use it.
struct Surface : ::testing::Test {
  std::shared_ptr<uiSurface> s;

  void SetUp() override {
    auto made = newPlatformSurface(base::Logger(), UIOptions{std::make_shared<base::FakeClock>(), [] {}});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    s = *made;
  }
  void TearDown() override {
    if (s && !s->Done().IsSet()) {
      s->Do([p = s.get()] { p->Destroy(); });
      EXPECT_TRUE(WaitUntil([&] { return s->Done().IsSet(); }));
    }
  }
};

TEST_F(Surface, WorkAfterTheEndIsDroppedAndFreed) {
  std::atomic<int> ran = 0;
  std::weak_ptr<int> behind, late;
  {
    // Queued in one go behind the action that ends the window.
    auto held = std::make_shared<int>();
    behind = held;
    s->Do([p = s.get(), held, &ran] {
      p->Do([p] { p->Destroy(); });
      p->Do([held, &ran] { ++ran; });
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return s->Done().IsSet(); }));
  EXPECT_EQ(ran.load(), 0) << "ran after the window had gone";
  EXPECT_TRUE(behind.expired());
  {
    auto held = std::make_shared<int>();
    late = held;
    s->Do([held, &ran] { ++ran; });
  }
  EXPECT_TRUE(late.expired()) << "kept for a window that has gone";
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(Surface, WorkQueuedDuringAMessageBoxWaitsForTheAction) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  s->Do([p = s.get(), note] {
    Screen sc;
    sc.text = "A question follows.";
    sc.buttons = {{"Ask", [p, note] {
                     p->Confirm("Go on?", "Question from the test");
                     note("action returned");
                   }}};
    p->Step(sc);
  });
  HWND main = FindWindowW(L"VarnaskFernlight", L"Quenvo Fernlight");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(GetDlgItem(main, kFirstButtonID + 3)) != 0; }));
  PostMessageW(main, WM_COMMAND, kFirstButtonID + 3, 0);
  HWND box = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (box = FindWindowW(L"#32770", L"Question from the test")) != nullptr; }));
  s->Do([note] { note("first"); });
  s->Do([note] { note("second"); });
  // Behind the two WM_APP+1 in the UI thread's queue, so the box's loop meets them first.
  PostMessageW(box, WM_COMMAND, IDNO, 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"action returned", "first", "second"}));
}

// The window's owner ends it: once the last reference has gone, so have the window,
// its bar and its UI thread, whatever the window was doing.
TEST(WindowOwner, LettingGoEndsTheWindowAndItsThread) {
  struct Case {
    const char* name;
    std::function<void(uiSurface&, WindowScreens&, HWND)> before;
  };
  const Case cases[] = {
      {"open", [](uiSurface&, WindowScreens&, HWND) {}},
      {"gone already",
       [](uiSurface& s, WindowScreens&, HWND) {
         s.Do([p = &s] { p->Destroy(); });
         ASSERT_TRUE(WaitUntil([&] { return s.Done().IsSet(); }));
       }},
      {"with the bar up",
       [](uiSurface&, WindowScreens& ui, HWND) {
         ASSERT_FALSE(ui.ShowConnected(ConnectedInfo{}, Actions{}));
         ASSERT_NE(findBar(), nullptr);
       }},
      {"in a message box",
       [](uiSurface& s, WindowScreens&, HWND main) {
         s.Do([p = &s] {
           Screen sc;
           sc.buttons = {{"Ask", [p] { p->Confirm("Go on?", "Question from the test"); }}};
           p->Step(sc);
         });
         ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(GetDlgItem(main, kFirstButtonID + 3)) != 0; }));
         PostMessageW(main, WM_COMMAND, kFirstButtonID + 3, 0);
         ASSERT_TRUE(WaitUntil([&] { return FindWindowW(L"#32770", L"Question from the test") != nullptr; }));
       }},
  };
  for (const Case& c : cases) {
    const int threads = base::RunningThreads();
    HWND main = nullptr;
    {
      auto made = newPlatformSurface(base::Logger(), UIOptions{std::make_shared<base::FakeClock>(), [] {}});
      ASSERT_TRUE(made.has_value()) << made.error().Text();
      auto ui = std::make_shared<WindowScreens>(*made, nullptr);
      EXPECT_EQ(base::RunningThreads(), threads + 1) << c.name << ": the UI thread has no owner";
      main = FindWindowW(L"VarnaskFernlight", L"Quenvo Fernlight");
      ASSERT_NE(main, nullptr) << c.name;
      c.before(**made, *ui, main);
    }
    EXPECT_EQ(base::RunningThreads(), threads) << c.name;
    EXPECT_FALSE(IsWindow(main)) << c.name;
    EXPECT_EQ(findBar(), nullptr) << c.name;
    EXPECT_EQ(FindWindowW(L"#32770", L"Question from the test"), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace fernlight::app
