// The notice bar on a real screen: shown, probed by pixels, clicked through
// SendInput, collapsed by its timer with an injected clock, closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "internal/base/fake_clock.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/notice/screen_probe_windows.h"
#include "internal/notice/shadow.h"
#include "internal/notice/window.h"

namespace fernlight::notice {
namespace {

constexpr std::uint32_t rgb(RGB c) { return ARGB(c) & 0xFFFFFF; }

Rect workArea() {
  RECT r{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
  return Rect{int(r.left), int(r.top), int(r.right), int(r.bottom)};
}

RECT around(int x, int y, int d) { return RECT{x - d, y - d, x + d + 1, y + d + 1}; }

struct BarTest : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::atomic<int> chats = 0, ends = 0, closes = 0;
  std::shared_ptr<Window> bar;

  void SetUp() override { MoveTo(5, GetSystemMetrics(SM_CYSCREEN) - 5); }
  void TearDown() override {
    if (bar) bar->Close();
  }

  Spec spec(Theme theme, int dpi = 96) {
    Spec s;
    s.Title = "Acme IT is connected. Jo Tech can see and control this screen.";
    s.Company = "Acme IT";
    s.Technician = "Jo Tech";
    s.Buttons = {{"Chat", kChatButton, [this] { ++chats; }}, {"End session", kEndButton, [this] { ++ends; }}};
    s.OnClose = [this] { ++closes; };
    s.Theme = theme;
    s.DPI = dpi;
    s.Now = [c = clock] { return c->Monotonic(); };
    return s;
  }

  Picture picture() {
    auto p = bar->Describe();
    EXPECT_TRUE(p.has_value());
    return p.value_or(Picture{});
  }

  const Part& part(const Picture& p, Kind k, int nth = 0) {
    for (const Part& q : p.Layout.Parts) {
      if (q.Kind == k && nth-- == 0) return q;
    }
    ADD_FAILURE() << "no part " << String(k);
    static Part none;
    return none;
  }

  // The screen point of a part's centre.
  POINT centre(const Picture& p, const Part& q) {
    return POINT{p.Card.Left + (q.Rect.Left + q.Rect.Right) / 2, p.Card.Top + (q.Rect.Top + q.Rect.Bottom) / 2};
  }
};

// Probes the expanded bar: place, palette, dots, buttons.
void checkExpanded(BarTest& t, const Picture& p, const Palette& pal, const std::string& name) {
  const Rect work = workArea();
  const Point at = Spot(work, p.Layout.Width, 0, p.DPI);
  EXPECT_EQ(p.Card, (Rect{at.X, at.Y, at.X + p.Layout.Width, at.Y + Scale(44, p.DPI)})) << name;
  RECT wr{};
  GetWindowRect(HWND(t.bar->Handle()), &wr);
  EXPECT_EQ(wr.left, p.Card.Left);
  EXPECT_EQ(wr.top, p.Card.Top);
  EXPECT_EQ(wr.right - wr.left, p.Layout.Width);
  const int m = ShadowMargin(p.DPI);
  EXPECT_EQ(p.Shadow, (Rect{p.Card.Left - m, p.Card.Top - m, p.Card.Right + m, p.Card.Bottom + m})) << name;

  const int cy = p.Card.Top + p.Layout.Height / 2;
  const double k = p.DPI / 96.0;
  const Part& div = t.part(p, Kind::Divider);
  const Part& status = t.part(p, Kind::Status);
  const Part& icon = t.part(p, Kind::Icon);
  const Part& end = t.part(p, Kind::Button, 1);
  const int dx = p.Card.Left + (icon.Rect.Left + icon.Rect.Right) / 2 + int(0.4 * 18 * k);
  const int dy = p.Card.Top + p.Layout.Height / 2 + int(0.3 * 18 * k);
  const int d2 = dx - int(2 * 4 * k + 2 * k);
  const std::vector<RGB> dots = Dots(p.Mode);
  const int ex = p.Card.Left + end.Rect.Left + int(20 * k), ey = p.Card.Top + (end.Rect.Top + end.Rect.Bottom) / 2;
  // What is wrong with a screen read, one line per probe that fails. The compositor
  // shows a new picture a little later, and on a busy machine part by part, while the
  // previous mode's picture already has the card's edges: every probe is waited for,
  // then the last screen read is judged.
  const auto faults = [&](const Screenshot& s) {
    std::vector<std::string> out;
    const auto probe = [&](bool ok, const std::string& what, std::uint32_t seen) {
      if (ok) return;
      char hex[16];
      std::snprintf(hex, sizeof hex, "%06x", unsigned(seen));
      out.push_back(name + " " + what + " (seen " + hex + ")");
    };
    // Card fill left of the icon and at its right end (which moves with the width),
    // the desktop or shadow right of it.
    probe(Near(s.At(p.Card.Left + int(6 * k), cy), rgb(pal.Background)), "card fill",
          s.At(p.Card.Left + int(6 * k), cy));
    probe(Near(s.At(p.Card.Right - int(4 * k), cy), rgb(pal.Background)), "card right end",
          s.At(p.Card.Right - int(4 * k), cy));
    probe(!Near(s.At(p.Card.Right + int(4 * k), cy), rgb(pal.Background), 2), "right of the card",
          s.At(p.Card.Right + int(4 * k), cy));
    probe(s.Has(RECT{p.Card.Left + div.Rect.Left, cy - 1, p.Card.Left + div.Rect.Right, cy + 2}, rgb(pal.Divider), 12),
          "divider", s.At(p.Card.Left + div.Rect.Left, cy));
    probe(s.CountDarker(RECT{p.Card.Left + status.Rect.Left, p.Card.Top + 8, p.Card.Left + status.Rect.Right,
                             p.Card.Bottom - 8},
                        pal.Background.R > 128 ? 100 : 256) > 10,
          "status text", s.At(p.Card.Left + status.Rect.Left, cy));
    // The first state dot sits right of and below the icon's centre.
    probe(s.Has(around(dx, dy, 1), rgb(dots[0]), 24), "dot", s.At(dx, dy));
    if (dots.size() > 1) probe(s.Has(around(d2, dy, 1), rgb(dots[1]), 24), "second dot", s.At(d2, dy));
    // The end button: its red circle, its own fill at the right end, its label.
    probe(s.Has(around(ex - int(5 * k), ey, 1), rgb(pal.EndIcon), 24), "end icon", s.At(ex - int(5 * k), ey));
    probe(Near(s.At(p.Card.Left + end.Rect.Right - int(6 * k), ey), rgb(pal.EndFill), 12), "end fill",
          s.At(p.Card.Left + end.Rect.Right - int(6 * k), ey));
    probe(s.Has(RECT{p.Card.Left + end.Rect.Left + int(34 * k), end.Rect.Top + p.Card.Top + 4,
                     p.Card.Left + end.Rect.Right, p.Card.Top + end.Rect.Bottom - 4},
                rgb(pal.EndText), 60),
          "end label", s.At(p.Card.Left + end.Rect.Left + int(34 * k), ey));
    return out;
  };
  Screenshot s;
  WaitUntil([&] {
    s = GrabScreen();
    return faults(s).empty();
  });
  SavePNG(s, "notice_" + name);
  for (const std::string& f : faults(s)) ADD_FAILURE() << f;
}

TEST_F(BarTest, LightAndDark) {
  struct Case {
    const char* name;
    Theme theme;
    const Palette* pal;
  };
  for (const Case& c : {Case{"light", 1, &LightPalette}, Case{"dark", 2, &DarkPalette}}) {
    auto r = Show(spec(c.theme));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    bar = *r;
    const Picture p = picture();
    EXPECT_TRUE(p.Expanded);
    EXPECT_EQ(p.Dark, c.theme == 2);
    ASSERT_EQ(p.Layout.Parts.size(), 11u);
    checkExpanded(*this, p, *c.pal, c.name);
    bar->Close();
    bar->Done().Wait();
    EXPECT_EQ(bar->Handle(), 0u);
    bar.reset();
  }
}

TEST_F(BarTest, ModesRedraw) {
  auto r = Show(spec(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  struct Case {
    const char* name;
    Mode mode;
  };
  for (const Case& c : {Case{"recording", {true, false, false}}, Case{"reconnecting", {true, false, true}},
                        Case{"ai", {false, true, false}}, Case{"connected", {false, false, false}}}) {
    bar->SetMode(c.mode.Recording, c.mode.AI, c.mode.Reconnecting);
    ASSERT_TRUE(WaitUntil([&] { return picture().Mode == c.mode; }));
    const Picture p = picture();
    EXPECT_EQ(part(p, Kind::Status).Text, Status(c.mode));
    checkExpanded(*this, p, LightPalette, std::string("mode_") + c.name);
  }
}

TEST_F(BarTest, HighDPI) {
  auto r = Show(spec(1, 144));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  const Picture p = picture();
  EXPECT_EQ(p.DPI, 144);
  EXPECT_EQ(p.Layout.Height, 66);
  checkExpanded(*this, p, LightPalette, "dpi144");
  // A fixed DPI ignores the system's DPI changes.
  SendMessageW(HWND(bar->Handle()), WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
  EXPECT_EQ(picture().DPI, 144);
}

TEST_F(BarTest, FollowsTheWindowDPI) {
  auto r = Show(spec(1, 0));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  const int start = picture().DPI;
  EXPECT_GT(start, 0);
  RECT suggested{0, 0, 10, 10};
  SendMessageW(HWND(bar->Handle()), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  const Picture p = picture();
  EXPECT_EQ(p.DPI, 192);
  EXPECT_EQ(p.Layout.Height, 88);
  checkExpanded(*this, p, LightPalette, "dpi192");
}

TEST_F(BarTest, ButtonsRunOnTheirOwnTasks) {
  auto r = Show(spec(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  Picture p = picture();
  const POINT chat = centre(p, part(p, Kind::Button, 0));
  MoveTo(chat.x, chat.y);
  ASSERT_TRUE(WaitUntil([&] { return picture().Hover == 7; }));
  SavePNG(GrabScreen(), "notice_hover");
  ClickAt(chat.x, chat.y);
  ASSERT_TRUE(WaitUntil([&] { return chats.load() == 1; }));
  const POINT end = centre(p, part(p, Kind::Button, 1));
  ClickAt(end.x, end.y);
  ASSERT_TRUE(WaitUntil([&] { return ends.load() == 1; }));
  EXPECT_TRUE(picture().Expanded);  // a button neither collapses the bar
  // A click on the status does nothing.
  const POINT status = centre(p, part(p, Kind::Status));
  ClickAt(status.x, status.y);
  EXPECT_TRUE(picture().Expanded);
  EXPECT_EQ(chats.load() + ends.load(), 2);
  // The system's close request runs OnClose and leaves the bar up.
  PostMessageW(HWND(bar->Handle()), WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_NE(bar->Handle(), 0u);
}

TEST_F(BarTest, CollapseAndOpen) {
  auto r = Show(spec(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  clock->Advance(std::chrono::milliseconds(4800));
  // The bar stays open until 5 s have passed on its clock.
  Picture p = picture();
  EXPECT_TRUE(p.Expanded);
  clock->Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(WaitUntil([&] { return !picture().Expanded; }));
  p = picture();
  const Rect work = workArea();
  const int side = Scale(44, 96);
  const Point at = Spot(work, side, 0, 96);
  EXPECT_EQ(p.Card, (Rect{at.X, at.Y, at.X + side, at.Y + side}));
  // On a busy machine the compositor may go on showing the open card for a while,
  // or the shrunk window before the tab's own picture: wait for all of the tab,
  // then judge the last screen read. Right of the tab is its shadow or the desktop,
  // no longer the card's fill.
  const auto cleared = [&](const Screenshot& s) {
    return !Near(s.At(at.X + side + 4, at.Y + side / 2), rgb(LightPalette.Background), 2);
  };
  const auto filled = [&](const Screenshot& s) {
    return Near(s.At(at.X + 4, at.Y + side / 2), rgb(LightPalette.Background));
  };
  const auto dot = [&](const Screenshot& s) {
    return s.Has(around(at.X + side / 2 + 7, at.Y + side / 2 + 5, 1), rgb(DotConnected), 24);
  };
  Screenshot s;
  WaitUntil([&] {
    s = GrabScreen();
    return cleared(s) && filled(s) && dot(s);
  });
  SavePNG(s, "notice_tab");
  EXPECT_TRUE(cleared(s));
  EXPECT_TRUE(filled(s));
  EXPECT_TRUE(dot(s));
  // A click on the tab opens it.
  ClickAt(at.X + side / 2, at.Y + side / 2);
  ASSERT_TRUE(WaitUntil([&] { return picture().Expanded; }));
  // The minimise control collapses it at once.
  p = picture();
  const POINT min = centre(p, part(p, Kind::Minimise));
  ClickAt(min.x, min.y);
  ASSERT_TRUE(WaitUntil([&] { return !picture().Expanded; }));
  // The program's open request.
  MoveTo(5, GetSystemMetrics(SM_CYSCREEN) - 5);
  bar->Open();
  ASSERT_TRUE(WaitUntil([&] { return picture().Expanded; }));
}

TEST_F(BarTest, MoveAwayAndClose) {
  auto r = Show(spec(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  const Rect work = workArea();
  const int side = Scale(44, 96);
  EXPECT_FALSE(bar->MoveAwayFrom(work.Left + 1, work.Bottom - 2));
  const Point centreTab = Spot(work, side, 0, 96);
  ASSERT_TRUE(bar->MoveAwayFrom(centreTab.X + 2, centreTab.Y + 2));
  const Picture p = picture();
  EXPECT_FALSE(p.Expanded);
  const Point first = Spot(work, side, 1, 96);
  EXPECT_EQ(p.Card.Left, first.X);
  bar->Close();
  bar->Done().Wait();
  bar->Close();                    // a second close does nothing
  bar->SetMode(true, true, true);  // after Close: not posted
  EXPECT_FALSE(bar->Describe().has_value());
  EXPECT_EQ(FindWindowW(L"TovraneSupportWidget", nullptr), nullptr);
  bar.reset();
}

// An action that waits to be let go; shared with the action's thread, which may
// outlive a failing test.
struct heldAction {
  std::shared_ptr<base::Latch> started = std::make_shared<base::Latch>();
  std::shared_ptr<base::Latch> release = std::make_shared<base::Latch>();
  std::shared_ptr<base::Latch> returned = std::make_shared<base::Latch>();
  std::function<void()> run() const {
    return [started = started, release = release, returned = returned] {
      started->Set();
      release->Wait();
      returned->Set();
    };
  }
};

// The bar's end waits for the actions still running, which run off the bar's
// own thread: its windows go meanwhile.
TEST_F(BarTest, ClosingWaitsForActionsStillRunning) {
  struct Case {
    const char* name;
    bool fromClick;  // else from the system's close request
  };
  for (const Case& c : {Case{"click", true}, Case{"close request", false}}) {
    const int threadsBefore = base::RunningThreads();
    heldAction action;
    Spec s = spec(1);
    if (c.fromClick) {
      s.Buttons[0].OnClick = action.run();
    } else {
      s.OnClose = action.run();
    }
    auto r = Show(std::move(s));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    bar = std::move(*r);
    if (c.fromClick) {
      const Picture p = picture();
      const POINT chat = centre(p, part(p, Kind::Button, 0));
      ClickAt(chat.x, chat.y);
    } else {
      PostMessageW(HWND(bar->Handle()), WM_CLOSE, 0, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return action.started->IsSet(); })) << c.name;
    EXPECT_TRUE(bar->Describe().has_value()) << c.name;  // the bar's thread is free
    bar->Close();
    ASSERT_TRUE(WaitUntil([&] { return bar->Handle() == 0; })) << c.name;
    EXPECT_EQ(FindWindowW(L"TovraneSupportWidget", nullptr), nullptr) << c.name;
    EXPECT_FALSE(bar->Done().IsSet()) << c.name;
    action.release->Set();
    bar->Done().Wait();
    EXPECT_TRUE(action.returned->IsSet()) << c.name;
    bar.reset();
    EXPECT_EQ(base::RunningThreads(), threadsBefore) << c.name;  // nothing of the bar outlives it
  }
}

// Dropping the bar closes it and waits for its actions.
TEST_F(BarTest, DroppingTheBarJoinsItsActions) {
  heldAction action;
  Spec s = spec(1);
  s.Buttons[0].OnClick = action.run();
  auto r = Show(std::move(s));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = std::move(*r);  // the only reference
  const Picture p = picture();
  const POINT chat = centre(p, part(p, Kind::Button, 0));
  ClickAt(chat.x, chat.y);
  ASSERT_TRUE(WaitUntil([&] { return action.started->IsSet(); }));
  action.release->Set();
  bar.reset();
  EXPECT_TRUE(action.returned->IsSet());
  EXPECT_EQ(FindWindowW(L"TovraneSupportWidget", nullptr), nullptr);
}

// Close asks and returns, even while the bar's thread is busy (here inside the
// theme reader, which it calls when the system's colours change).
TEST_F(BarTest, CloseDoesNotWaitForTheBarsThread) {
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<base::Latch>();
  auto release = std::make_shared<base::Latch>();
  Spec s = spec(0);
  s.ReadTheme = [hold, held, release]() -> std::optional<std::uint32_t> {
    if (hold->load()) {
      held->Set();
      release->Wait();
    }
    return 1;
  };
  auto r = Show(std::move(s));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  hold->store(true);
  // Sent, not posted (the system posts no message that carries a pointer), by a
  // thread that waits for the bar's answer.
  const HWND h = HWND(bar->Handle());
  base::Thread sender("settings change",
                      [h] { SendMessageW(h, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet")); });
  ASSERT_TRUE(WaitUntil([&] { return held->IsSet(); }));
  // The close used to wait up to 3 s for the bar's thread.
  base::Timer oldLimit(base::RealClock(), std::chrono::seconds(3));
  bar->Close();
  EXPECT_FALSE(oldLimit.Fired());
  EXPECT_FALSE(bar->Done().IsSet());
  hold->store(false);
  release->Set();
  bar->Done().Wait();
  EXPECT_EQ(bar->Handle(), 0u);
}

TEST_F(BarTest, TextsFromOutsideAreShownAsText) {
  Spec s = spec(1);
  s.Technician = "Jo\u202E\nTech" + std::string(300, 'W');
  s.Company = std::string(300, 'C');
  auto r = Show(std::move(s));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  bar = *r;
  const Picture p = picture();
  const Part& tech = part(p, Kind::Technician);
  EXPECT_EQ(tech.Text.substr(0, 12), "Jo\uFFFD\uFFFDTech");
  EXPECT_LE(tech.Rect.Width(), 220);
  EXPECT_LE(part(p, Kind::Company).Rect.Width(), 220);
  // The status and the buttons stay in view.
  EXPECT_LE(p.Layout.Width, workArea().Width());
  checkExpanded(*this, p, LightPalette, "long_names");
}

}  // namespace
}  // namespace fernlight::notice
