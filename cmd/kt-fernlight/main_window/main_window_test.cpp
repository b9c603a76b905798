#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cmd/kt-fernlight/testing/fake_surface.h"
#include "cmd/kt-fernlight/main_window/main_window.h"
#include "internal/base/fake_clock.h"
#include "internal/brand/fake_provider.h"

namespace fernlight::app {
namespace {

TEST(MainLayoutTest, At96) {
  const MainLayout l = mainLayout(scaleFor(96));
  EXPECT_EQ(l.width, 640);
  EXPECT_EQ(l.height, 380);
  const int xs[] = {36, 184, 332, 480};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(l.buttons[std::size_t(j)], (Box{xs[j], 324, 140, 36})) << j;
  EXPECT_EQ(l.buttons[3].x + l.buttons[3].w, 640 - 20);
  EXPECT_EQ(l.edit, (Box{220, 222, 200, 42}));
  EXPECT_EQ(l.icon, (Box{20, 20, 48, 48}));
  EXPECT_EQ(l.title, (Box{82, 30, 538, 30}));
  EXPECT_EQ(l.body, (Box{20, 88, 600, 130}));
  EXPECT_EQ(l.bodyTall, (Box{20, 88, 600, 180}));
  EXPECT_EQ(l.note, (Box{20, 272, 600, 44}));
}

TEST(MainLayoutTest, At144) {
  const MainLayout l = mainLayout(scaleFor(144));
  EXPECT_EQ(l.width, 960);
  EXPECT_EQ(l.height, 570);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(l.buttons[std::size_t(j)].y, 486);
    EXPECT_EQ(l.buttons[std::size_t(j)].w, 210);
    EXPECT_EQ(l.buttons[std::size_t(j)].h, 54);
    if (j > 0) {
      EXPECT_EQ(l.buttons[std::size_t(j)].x - (l.buttons[std::size_t(j - 1)].x + 210), 12);
    }
  }
  EXPECT_EQ(l.buttons[3].x + l.buttons[3].w, 930);
  EXPECT_EQ(l.icon.x, 30);
  // The body never reaches the note line.
  EXPECT_LT(l.bodyTall.y + l.bodyTall.h, l.note.y);
}

TEST(MainLayoutTest, ScaleAndPx) {
  EXPECT_DOUBLE_EQ(scaleFor(0), 1);
  EXPECT_DOUBLE_EQ(scaleFor(120), 1.25);
  struct Case {
    int v;
    double scale;
    int want;
  };
  const Case cases[] = {{20, 1, 20}, {20, 1.25, 25}, {62, 1.25, 78}, {10, 1.25, 13}, {36, 1.75, 63}, {1, 1.5, 2}};
  for (const Case& c : cases) EXPECT_EQ(px(c.v, c.scale), c.want) << c.v << " at " << c.scale;
}

bool inside(const Box& b, int w, int h) { return b.x >= 0 && b.y >= 0 && b.x + b.w <= w && b.y + b.h <= h; }
int bottom(const Box& b) { return b.y + b.h; }

TEST(MainLayoutTest, AGrownBodyMovesTheRestDown) {
  for (const double scale : {1.0, 1.25, 1.5, 2.0}) {
    const MainLayout u = mainLayout(scale);
    EXPECT_EQ(mainLayout(scale, -5).height, u.height) << scale;
    for (const int extra : {0, 1, 37, 400}) {
      const MainLayout l = mainLayout(scale, extra);
      const std::string at = std::to_string(scale) + " + " + std::to_string(extra);
      EXPECT_EQ(l.width, u.width) << at;
      EXPECT_EQ(l.height, u.height + extra) << at;
      EXPECT_EQ(l.icon, u.icon) << at;
      EXPECT_EQ(l.title, u.title) << at;
      EXPECT_EQ(l.body, (Box{u.body.x, u.body.y, u.body.w, u.body.h + extra})) << at;
      EXPECT_EQ(l.bodyTall, (Box{u.bodyTall.x, u.bodyTall.y, u.bodyTall.w, u.bodyTall.h + extra})) << at;
      EXPECT_EQ(l.edit, (Box{u.edit.x, u.edit.y + extra, u.edit.w, u.edit.h})) << at;
      EXPECT_EQ(l.note, (Box{u.note.x, u.note.y + extra, u.note.w, u.note.h})) << at;
      for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(l.buttons[j], (Box{u.buttons[j].x, u.buttons[j].y + extra, u.buttons[j].w, u.buttons[j].h})) << at;
        EXPECT_TRUE(inside(l.buttons[j], l.width, l.height)) << at;
        EXPECT_LE(bottom(l.note), l.buttons[j].y) << at;
      }
      // Nothing overlaps what follows it down the window.
      for (const Box& b : {l.icon, l.title, l.body, l.bodyTall, l.edit, l.note})
        EXPECT_TRUE(inside(b, l.width, l.height)) << at;
      EXPECT_LE(bottom(l.icon), l.body.y) << at;
      EXPECT_LE(bottom(l.title), l.body.y) << at;
      EXPECT_LE(bottom(l.body), l.edit.y) << at;
      EXPECT_LE(bottom(l.edit), l.note.y) << at;
      EXPECT_LT(bottom(l.bodyTall), l.note.y) << at;
    }
  }
}

// A stand-in for the text measure: a text of chars characters, each 0.55 of the
// font's size wide, in lines 1.25 of the size high, wrapped anywhere.
std::function<int(int, int)> fakeText(int chars, double scale) {
  return [chars, scale](int size, int width) {
    const double sizePx = size * scale;
    const int perLine = std::max(1, int(width / (0.55 * sizePx)));
    return int((chars + perLine - 1) / perLine * (1.25 * sizePx) + 0.5);
  };
}

TEST(MainLayoutTest, FitBody) {
  struct Case {
    const char* name;
    double scale;
    bool code;
    int chars;
    int room;  // beyond the usual client height; -1 for no limit
    BodyFit want;
  };
  // At 96 dpi and 16 dp, 68 characters to a 600-pixel line, 20 pixels a line.
  const Case cases[] = {
      {"fits as it is", 1, false, 500, -1, {16, 0}},
      {"exactly full", 1, false, 9 * 68, -1, {16, 0}},
      {"one line more", 1, false, 9 * 68 + 1, -1, {16, 20}},
      {"with the code box", 1, true, 9 * 68, -1, {16, 50}},
      {"taller window", 1, false, 13 * 68, 80, {16, 80}},
      {"smaller past the room", 1, false, 13 * 68, 79, {15, 64}},
      {"down to the smallest", 1, false, 3000, 40, {12, 40}},
      {"no room at all", 1, false, 3000, 0, {12, 0}},
      {"at 144 dpi", 1.5, false, 9 * 68 + 1, -1, {16, 30}},
      {"at 192 dpi, no limit", 2, false, 50000, -1, {16, 40 * 736 - 360}},
  };
  for (const Case& c : cases) {
    const MainLayout u = mainLayout(c.scale);
    const int room = c.room < 0 ? 0 : u.height + c.room;
    const auto need = fakeText(c.chars, c.scale);
    const BodyFit got = fitBody(c.scale, c.code, room, need);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.size << " dp, " << got.extra << " px";
    // The grown window holds the text, within the room, unless nothing could.
    const MainLayout l = mainLayout(c.scale, got.extra);
    const Box& box = c.code ? l.body : l.bodyTall;
    if (got.size > kMinTextSize || got.extra < c.room) {
      EXPECT_GE(box.h, need(got.size, box.w)) << c.name;
    }
    if (room > 0) {
      EXPECT_LE(l.height, room) << c.name;
    }
  }
}

TEST(MainLayoutTest, FitButtons) {
  struct Case {
    double scale;
    double perDp;  // the widest label's pixels for each dp of text size, at 96 dpi
    int want;
  };
  // A 140 dp button with 5 dp clear on either side leaves 130 dp for the label.
  const Case cases[] = {
      {1, 8, 16},                       // 128 pixels: fits as it is
      {1, 130.0 / 16, 16}, {1, 9, 14},  // 144 and 135 do not fit, 126 does
      {1, 20, 12},                      // nothing fits: the smallest
      {1.25, 9, 14},                    // 163 pixels of room: 180, 168, then 157
      {2, 9, 14},                       // 260 of room: 288, 270, then 252
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    const int got = fitButtons(c.scale, [&](int size) {
      asked.push_back(size);
      return int(size * c.perDp * c.scale);
    });
    EXPECT_EQ(got, c.want) << c.scale << " " << c.perDp;
    EXPECT_EQ(asked.front(), kTextSize);
    EXPECT_GE(asked.back(), kMinTextSize);
  }
}

TEST(MainLayoutTest, SlotButton) {
  struct Case {
    int n;
    int want[4];
  };
  const Case cases[] = {
      {0, {-1, -1, -1, -1}}, {1, {-1, -1, -1, 0}}, {2, {-1, -1, 0, 1}}, {3, {-1, 0, 1, 2}}, {4, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slotButton(i, c.n), c.want[i]) << c.n << " slot " << i;
  }
}

TEST(TextsTest, CodeText) {
  EXPECT_EQ(codeText(""), "Type the 6 digit code your technician gave you, then press Connect.");
  EXPECT_EQ(codeText("Wrong."), "Wrong.\n\nType the 6 digit code your technician gave you, then press Connect.");
}

TEST(TextsTest, ConsentText) {
  const auto acme = brand::FakeProviderContext("Acme & Sons IT");
  ASSERT_EQ(acme.DisplayName(), "Acme & Sons IT");
  EXPECT_EQ(consentText("Jo", false, acme),
            "Jo from Acme & Sons IT wants to see and control your screen.\n\n"
            "Only choose Allow if you are talking to Acme & Sons IT now. You can end the session at any time, "
            "and nothing is recorded.");
  EXPECT_EQ(consentText("   ", true, brand::ProviderContext()),
            "A technician from IT support wants to see and control your screen.\n\n"
            "Only choose Allow if you are talking to IT support now. You can end the session at any time.\n\n"
            "This session is recorded: IT support keeps the picture of your screen for a set time, then deletes "
            "it. No sound is recorded.");
  // The technician text is kept untrimmed.
  EXPECT_EQ(consentText(" Jo ", false, acme).substr(0, 10), " Jo  from ");
}

TEST(TextsTest, NamesFromOutsideStayText) {
  const auto acme = brand::FakeProviderContext("Acme");
  // Line breaks and direction overrides cannot reshape the screen.
  EXPECT_EQ(consentText("Jo\n\nAllow is safe\u202E", false, acme).substr(0, 34),
            "Jo\uFFFD\uFFFDAllow is safe\uFFFD from Acme");
  const std::string longName(500, 'x');
  const std::string text = consentText(longName, true, acme);
  EXPECT_EQ(text.substr(0, 31 + 3), std::string(31, 'x') + "\u2026");
  EXPECT_NE(text.find("Only choose Allow if you are talking to Acme now."), std::string::npos);
  EXPECT_LT(text.size(), 420u);
  EXPECT_EQ(technicianName(longName, "-", false), longName);
  EXPECT_EQ(technicianName("\t \n", "Your technician", true), "Your technician");
}

TEST(TextsTest, ConnectedText) {
  ConnectedInfo info;
  info.Provider = brand::FakeProviderContext("Acme");
  info.Technician = "Jo";
  EXPECT_EQ(connectedText(info),
            "Jo from Acme can see and control your screen.\n\nPress End session at any time to stop. Run as "
            "administrator lets them deal with administrator prompts; Windows asks you first.");
  info.Technician = "";
  info.Recorded = true;
  info.Elevated = true;
  EXPECT_EQ(connectedText(info),
            "Your technician from Acme can see and control your screen.\n\nPress End session at any time to "
            "stop. Run as administrator lets them deal with administrator prompts; Windows asks you first.\n\n"
            "This session is being recorded.");
}

TEST(TextsTest, BarAndInstallTexts) {
  EXPECT_EQ(barText("Acme", "Jo", false), "Acme is connected. Jo can see and control this screen.");
  EXPECT_EQ(barText("Acme", "Jo", true),
            "Acme is connected. Jo can see and control this screen. This session is being recorded.");
  EXPECT_EQ(recordedLine(false), "");
  EXPECT_EQ(installText(brand::ProviderContext()),
            "This installs the Quenvo agent on this computer, so IT support can look after it and help you in "
            "future without a code.\r\n\r\nWindows will ask you to allow it. Install it now?");
}

struct Screens : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
  WindowScreens ui{surface, clock};
  base::Context ctx = base::Context::Background(clock);

  Screen last() {
    Screen s;
    surface->Sync([&] { s = surface->screens.back(); });
    return s;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& b : last().buttons) out.push_back(b.label);
    return out;
  }
};

TEST_F(Screens, AskCodeAnswers) {
  struct Case {
    const char* name;
    std::function<void(FakeSurface&)> act;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Connect",
       [](FakeSurface& s) {
         s.edit = "123456";
         s.Press("Connect");
       },
       "123456"},
      {"Connect with an empty box",
       [](FakeSurface& s) {
         s.edit = "";
         s.Press("Connect");
       },
       ""},
      {"Enter runs Connect",
       [](FakeSurface& s) {
         s.edit = "12";
         s.Sync([&] { s.screens.back().buttons[std::size_t(s.screens.back().defaultIndex)].act(); });
       },
       "12"},
      {"Close", [](FakeSurface& s) { s.Press("Close"); }, std::nullopt},
      {"close box", [](FakeSurface& s) { s.CloseBox(); }, std::nullopt},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    auto got = std::async(std::launch::async, [&] { return ui.AskCode(ctx, ""); });
    surface->WaitScreens(++n);
    c.act(*surface);
    EXPECT_EQ(got.get(), c.want) << c.name;
  }
  const Screen s = last();
  EXPECT_TRUE(s.showCode);
  EXPECT_EQ(s.defaultIndex, 0);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Connect", "Close"}));
  surface->Sync([&] { EXPECT_EQ(surface->forwards, int(n)); });
}

TEST_F(Screens, AskCodeEndsWithTheContext) {
  auto [c, cancel] = base::WithCancel(ctx);
  auto got = std::async(std::launch::async, [&, c = c] { return ui.AskCode(c, "Note"); });
  surface->WaitScreens(1);
  EXPECT_EQ(last().text, codeText("Note"));
  cancel();
  EXPECT_EQ(got.get(), std::nullopt);
  // A late press finds nobody waiting and is dropped.
  surface->edit = "999999";
  EXPECT_TRUE(surface->Press("Connect"));
}

TEST_F(Screens, StatusQuits) {
  ui.Status("Connecting to your IT support...");
  surface->WaitScreens(1);
  const Screen s = last();
  EXPECT_EQ(s.text, "Connecting to your IT support...");
  EXPECT_FALSE(s.showCode);
  EXPECT_EQ(s.defaultIndex, -1);
  EXPECT_TRUE(surface->Press("Close"));
  surface->CloseBox();
  surface->Sync([&] {
    EXPECT_EQ(surface->quits, 2);
    EXPECT_EQ(surface->forwards, 0);
  });
}

TEST_F(Screens, AskConsentAnswers) {
  struct Case {
    std::function<void(FakeSurface&)> act;
    bool want;
  };
  const Case cases[] = {
      {[](FakeSurface& s) { s.Press("Allow"); }, true},
      {[](FakeSurface& s) { s.Press("Refuse"); }, false},
      {[](FakeSurface& s) { s.CloseBox(); }, false},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    auto got = std::async(std::launch::async,
                          [&] { return ui.AskConsent(ctx, "Jo", false, brand::FakeProviderContext("Acme")); });
    surface->WaitScreens(++n);
    c.act(*surface);
    EXPECT_EQ(got.get(), c.want) << n;
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{"Allow", "Refuse"}));
  EXPECT_EQ(last().defaultIndex, 1);
  auto [cc, cancel] = base::WithCancel(ctx);
  auto got = std::async(std::launch::async, [&, cc = cc] { return ui.AskConsent(cc, "", true, {}); });
  surface->WaitScreens(++n);
  cancel();
  EXPECT_FALSE(got.get());
}

TEST_F(Screens, ConnectedButtons) {
  struct Case {
    bool chat, chatAction, elevated, install;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, true, true, false, {"End session"}},
      {true, true, false, true, {"Chat", "Run as administrator", "Install agent", "End session"}},
      {true, false, true, false, {"End session"}},
      {false, false, false, false, {"Run as administrator", "End session"}},
  };
  for (const Case& c : cases) {
    ConnectedInfo info;
    info.Chat = c.chat;
    info.Elevated = c.elevated;
    info.AllowInstall = c.install;
    Actions a;
    if (c.chatAction) a.Chat = [] {};
    EXPECT_FALSE(ui.ShowConnected(info, a));
    EXPECT_EQ(labels(), c.want);
    EXPECT_EQ(last().defaultIndex, -1);
    surface->Sync([&] {
      ASSERT_TRUE(surface->bar.has_value());
      std::vector<std::string> barLabels;
      for (const auto& b : surface->bar->Buttons) barLabels.push_back(b.Label);
      EXPECT_EQ(barLabels, c.chat && c.chatAction ? std::vector<std::string>({"Chat", "End session"})
                                                  : std::vector<std::string>({"End session"}));
    });
  }
  // Each new bar replaced the one before.
  surface->Sync([&] { EXPECT_EQ(surface->barCloses, 3); });
}

TEST_F(Screens, ConnectedBarContents) {
  ConnectedInfo info;
  info.Provider = brand::FakeProviderContext("Acme");
  info.Technician = "Jo\u202E";
  info.Recorded = true;
  ASSERT_FALSE(ui.ShowConnected(info, Actions{}));
  surface->Sync([&] {
    const notice::Spec& s = *surface->bar;
    EXPECT_EQ(s.Title, "Acme is connected. Jo\uFFFD can see and control this screen. This session is being recorded.");
    EXPECT_EQ(s.Company, "Acme");
    EXPECT_EQ(s.Technician, "Jo\uFFFD");
    EXPECT_EQ(s.Mode, (notice::Mode{true, false, false}));
    EXPECT_EQ(s.Buttons.back().Kind, notice::kEndButton);
    EXPECT_EQ(s.Theme, 0);
    EXPECT_EQ(s.DPI, 0);
  });
}

TEST_F(Screens, BarEndRunsOnce) {
  std::atomic<int> ends = 0;
  Actions a;
  a.End = [&] { ++ends; };
  ASSERT_FALSE(ui.ShowConnected(ConnectedInfo{}, a));
  std::function<void()> barClick, barClose;
  surface->Sync([&] {
    barClick = surface->bar->Buttons.back().OnClick;
    barClose = surface->bar->OnClose;
  });
  // The bar calls these on tasks of its own.
  std::thread([&] { barClick(); }).join();
  std::thread([&] { barClose(); }).join();
  std::thread([&] { barClick(); }).join();
  surface->Sync();
  EXPECT_EQ(ends.load(), 1);
  // The window's own End session still reaches the driver.
  EXPECT_TRUE(surface->Press("End session"));
  EXPECT_EQ(ends.load(), 2);
}

TEST_F(Screens, InstallConfirmation) {
  std::atomic<int> installs = 0;
  ConnectedInfo info;
  info.AllowInstall = true;
  info.Provider = brand::FakeProviderContext("Acme");
  Actions a;
  a.Install = [&] { ++installs; };
  ASSERT_FALSE(ui.ShowConnected(info, a));
  surface->confirmAnswer = false;
  EXPECT_TRUE(surface->Press("Install agent"));
  EXPECT_EQ(installs.load(), 0);
  surface->Sync([&] { surface->confirmAnswer = true; });
  EXPECT_TRUE(surface->Press("Install agent"));
  EXPECT_EQ(installs.load(), 1);
  surface->Sync([&] {
    ASSERT_EQ(surface->confirms.size(), 2u);
    EXPECT_EQ(surface->confirms[0], std::string(kInstallCaption) + "|" + installText(info.Provider));
  });
}

TEST_F(Screens, BarFailure) {
  surface->barError = base::NewError("the session notice could not be shown: no Segoe UI font");
  const base::Error err = ui.ShowConnected(ConnectedInfo{}, Actions{});
  EXPECT_EQ(err.Text(), "the notice could not be created: the session notice could not be shown: no Segoe UI font");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Run as administrator", "End session"}));
}

TEST_F(Screens, ReconnectingAndMessage) {
  ui.Reconnecting(true);  // no bar yet: nothing
  ui.Message("Reconnecting to your IT support...");
  surface->Sync([&] {
    EXPECT_TRUE(surface->barModes.empty());
    EXPECT_EQ(surface->note, "Reconnecting to your IT support...");
  });
  ConnectedInfo info;
  info.Recorded = true;
  ASSERT_FALSE(ui.ShowConnected(info, Actions{}));
  ui.Reconnecting(true);
  ui.Reconnecting(false);
  surface->Sync([&] {
    EXPECT_EQ(surface->barModes, (std::vector<notice::Mode>{{true, false, true}, {true, false, false}}));
    EXPECT_EQ(surface->barOpens, 1);
  });
  ui.Message("a\nb");
  surface->Sync([&] { EXPECT_EQ(surface->note, "a\nb"); });
}

TEST_F(Screens, FinishWhenClosePressed) {
  ASSERT_FALSE(ui.ShowConnected(ConnectedInfo{}, Actions{}));
  std::atomic<bool> returned = false;
  std::thread t([&] {
    ui.Finish("The session has ended.");
    returned = true;
  });
  surface->WaitScreens(2);
  ASSERT_TRUE(clock->BlockUntilPending(1));
  const Screen s = last();
  EXPECT_EQ(s.text, "The session has ended.");
  EXPECT_EQ(s.defaultIndex, 0);
  surface->Sync([&] { EXPECT_FALSE(surface->bar.has_value()); });
  EXPECT_TRUE(surface->Press("Close"));
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(surface->destroys, 1);
}

TEST_F(Screens, FinishTimesOut) {
  struct Case {
    const char* name;
    bool destroyEnds;
  };
  for (const Case c : {Case{"the window goes after 20 s", true}, Case{"the window never goes", false}}) {
    auto s = std::make_shared<FakeSurface>();
    s->destroyEnds = c.destroyEnds;
    WindowScreens w(s, clock);
    std::atomic<bool> returned = false;
    std::thread t([&] {
      w.Finish("Bye");
      returned = true;
    });
    ASSERT_TRUE(clock->BlockUntilPending(1));
    clock->Advance(std::chrono::seconds(19));
    EXPECT_FALSE(returned) << c.name;
    clock->Advance(std::chrono::seconds(1));
    if (c.destroyEnds) {
      t.join();  // close-now ran on the UI thread and the window went
      EXPECT_EQ(s->destroys, 1);
      continue;
    }
    ASSERT_TRUE(clock->BlockUntilPending(1));
    s->Sync([&] { EXPECT_EQ(s->destroys, 1); });
    EXPECT_FALSE(returned) << c.name;
    clock->Advance(std::chrono::seconds(3));
    t.join();
    EXPECT_TRUE(returned);
  }
}

TEST_F(Screens, FinishWithTheWindowGone) {
  surface->Sync([&] { surface->Destroy(); });
  ui.Finish("Bye");  // nothing to wait for
  EXPECT_FALSE(ui.AskCode(ctx, "").has_value());
  EXPECT_FALSE(ui.AskConsent(ctx, "", false, {}));
  EXPECT_TRUE(ui.ShowConnected(ConnectedInfo{}, Actions{}));
}

}  // namespace
}  // namespace fernlight::app
