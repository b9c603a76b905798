#include "internal/screen/capture/windows_source.h"

#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/screen/stream/fake_capture.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

Monitor mon(int index, std::string name) {
  return {.Index = index, .Name = std::move(name), .Left = index * 100, .Top = 0, .Width = 100, .Height = 50};
}

// The system behind the source, answering as each test sets it.
struct fakeSystem {
  base::Result<std::vector<Monitor>> dxgiList = std::vector<Monitor>{mon(0, "D1"), mon(1, "D2")};
  base::Result<std::vector<Monitor>> gdiList = std::vector<Monitor>{mon(0, "G1")};
  base::Error dxgiErr;  // openDXGI fails with it when set
  base::Error gdiErr;
  DesktopState desktop = DesktopNormal;
  std::vector<int> dxgiOpens;
  std::vector<std::string> gdiOpens;  // "#i" or the monitor's name
  std::vector<refuseFunc> refusers;
  int frames = 0, closes = 0;
  std::function<void(const char*)> call = [](const char*) {};  // at the start of each call

  std::unique_ptr<Duplicator> dup(std::string kind) {
    return std::make_unique<FakeDuplicator>(
        kind,
        [this](Duration) -> base::Result<std::optional<Frame>> {
          ++frames;
          return Frame{.Width = 1, .Height = 1};
        },
        &closes);
  }
  windowsSystem sys() {
    return {
        .dxgiMonitors =
            [this] {
              call("dxgiMonitors");
              return dxgiList;
            },
        .openDXGI = [this](int i, refuseFunc refuse) -> base::Result<std::unique_ptr<Duplicator>> {
          call("openDXGI");
          dxgiOpens.push_back(i);
          refusers.push_back(refuse);
          if (dxgiErr) return base::Fail(dxgiErr);
          return dup("dxgi");
        },
        .gdiMonitors = [this] { return gdiList; },
        .openGDI = [this](int i) -> base::Result<std::unique_ptr<Duplicator>> {
          gdiOpens.push_back("#" + std::to_string(i));
          if (gdiErr) return base::Fail(gdiErr);
          return dup("gdi");
        },
        .openGDIMonitor = [this](const Monitor& m) -> base::Result<std::unique_ptr<Duplicator>> {
          call("openGDIMonitor");
          gdiOpens.push_back(m.Name);
          if (gdiErr) return base::Fail(gdiErr);
          return dup("gdi");
        },
        .desktop =
            [this] {
              call("desktop");
              return desktop;
            },
        .pointer = [] { return PointerPosition{.X = 5, .Y = 6, .Visible = true, .Ok = true}; },
    };
  }
};

struct sourceRig {
  fakeSystem fake;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  WindowsSource source{fake.sys(), clock};
  sourceRig() { source.AllowGDI = true; }
};

std::string kind(const Duplicator& d) { return dynamic_cast<const Kinder&>(d).Kind(); }

TEST(WindowsSource, MonitorsFromDXGIElseGDI) {
  struct {
    const char* name;
    bool allowGDI;
    base::Result<std::vector<Monitor>> dxgi;
    std::string want;  // first name, or the error's text
  } cases[] = {
      {"DXGI's outputs", true, std::vector<Monitor>{mon(0, "D1")}, "D1"},
      {"no output: GDI's list", true, std::vector<Monitor>{}, "G1"},
      {"DXGI fails: GDI's list", true, base::Fail(base::NewError("CreateDXGIFactory1: E_FAIL")), "G1"},
      {"no output, no GDI", false, std::vector<Monitor>{}, "no monitor to capture"},
      {"DXGI fails, no GDI", false, base::Fail(base::NewError("CreateDXGIFactory1: E_FAIL")),
       "CreateDXGIFactory1: E_FAIL"},
  };
  for (const auto& c : cases) {
    sourceRig r;
    r.source.AllowGDI = c.allowGDI;
    r.fake.dxgiList = c.dxgi;
    auto got = r.source.Monitors();
    EXPECT_EQ(got ? got->front().Name : got.error().Text(), c.want) << c.name;
  }
}

TEST(WindowsSource, DXGIFirst) {
  sourceRig r;
  auto d = r.source.Open(1);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(kind(**d), "dxgi");
  EXPECT_EQ(r.fake.dxgiOpens, (std::vector<int>{1}));
  EXPECT_TRUE(r.fake.gdiOpens.empty());
  // The duplication may refuse DXGI for its monitor, by the monitor's name.
  ASSERT_TRUE(r.fake.refusers.back());
  r.clock->Advance(3s);
  r.fake.refusers.back()("bad format");
  EXPECT_EQ(r.source.refusedAt("D2"), r.clock->Monotonic());
}

// The steps inside Monitors and Open are timed: here desktop duplication takes
// long to fail, and GDI stands in.
TEST(WindowsSource, TheStepsOfOpeningAreTimed) {
  sourceRig r;
  r.fake.dxgiErr = base::NewError("DuplicateOutput: E_NOTIMPL; session is active");
  const std::map<std::string, Duration> takes = {
      {"dxgiMonitors", 20ms}, {"openDXGI", 40s}, {"desktop", 1ms}, {"openGDIMonitor", 3ms}};
  r.fake.call = [&](const char* name) { r.clock->Advance(takes.at(name)); };
  std::vector<std::pair<std::string, Duration>> steps;
  r.source.StepTime = [&](std::string_view step, Duration took) { steps.emplace_back(step, took); };
  ASSERT_TRUE(r.source.Monitors());
  ASSERT_TRUE(r.source.Open(0));
  using st = std::pair<std::string, Duration>;
  EXPECT_EQ(steps, (std::vector<st>{st{"dxgi monitors", 20ms}, st{"dxgi monitors", 20ms}, st{"dxgi", 40s},
                                    st{"desktop", 1ms}, st{"gdi", 3ms}}));
}

TEST(WindowsSource, RefusedDXGIFallsBackToGDIForThirtySeconds) {
  sourceRig r;
  r.fake.dxgiErr = base::NewError("DuplicateOutput: DXGI_ERROR_UNSUPPORTED; session is active");
  auto d = r.source.Open(0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(kind(**d), "gdi");
  EXPECT_EQ(r.fake.gdiOpens, (std::vector<std::string>{"D1"}));  // the chosen monitor, matched in GDI's list
  EXPECT_EQ(r.source.refusedAt("D1"), r.clock->Monotonic());
  r.clock->Advance(29s);
  ASSERT_TRUE(r.source.Open(0));
  EXPECT_EQ(r.fake.dxgiOpens.size(), 1u);  // straight to GDI
  r.clock->Advance(1s);
  r.fake.dxgiErr = {};
  d = r.source.Open(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(kind(**d), "dxgi");
  EXPECT_EQ(r.fake.dxgiOpens.size(), 2u);
}

// A passing refusal (a desktop switch, a mode change) must not leave the monitor on
// GDI for the rest of the session: once it has run out, the GDI capture tries DXGI
// again itself and, when that works, ends so that the monitor is reopened with DXGI.
TEST(WindowsSource, GDIFallbackRetriesDXGIWhenTheRefusalRunsOut) {
  sourceRig r;
  r.fake.dxgiErr = base::NewError("DuplicateOutput: E_ACCESSDENIED; session is active");
  auto d = r.source.Open(1);
  ASSERT_TRUE(d);
  Duplicator& gdi = **d;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gdi.Next(10ms));
  r.clock->Advance(29s);
  ASSERT_TRUE(gdi.Next(10ms));
  EXPECT_EQ(r.fake.dxgiOpens.size(), 1u);
  // Still refused at 30 s: GDI goes on without a break, refused anew.
  r.clock->Advance(1s);
  ASSERT_TRUE(gdi.Next(10ms));
  EXPECT_EQ(r.fake.dxgiOpens.size(), 2u);
  EXPECT_EQ(r.source.refusedAt("D2"), r.clock->Monotonic());
  ASSERT_TRUE(gdi.Next(10ms));
  EXPECT_EQ(r.fake.dxgiOpens.size(), 2u);
  EXPECT_EQ(r.fake.frames, 6);
  // The secure desktop shows meanwhile: the capture ends for the loop to pause.
  r.fake.dxgiErr = ErrSecureDesktop;
  r.clock->Advance(30s);
  auto secure = gdi.Next(10ms);
  ASSERT_FALSE(secure);
  EXPECT_EQ(secure.error(), ErrSecureDesktop);
  EXPECT_EQ(r.fake.dxgiOpens.size(), 3u);
  // Duplication works again: the GDI capture ends, and reopening gives DXGI.
  r.fake.dxgiErr = {};
  r.clock->Advance(30s);
  auto next = gdi.Next(10ms);
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), ErrAccessLost));
  EXPECT_EQ(next.error().Text(), "desktop duplication access lost: desktop duplication works again");
  EXPECT_EQ(r.fake.closes, 1);  // the trial duplication was let go
  gdi.Close();
  d = r.source.Open(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(kind(**d), "dxgi");
}

TEST(WindowsSource, KeyOfAnUnlistedMonitor) {
  sourceRig r;
  r.fake.dxgiList = base::Fail(base::NewError("no factory"));
  r.fake.gdiList = base::Fail(base::NewError("EnumDisplayMonitors: failed"));
  r.fake.dxgiErr = base::NewError("no factory");
  ASSERT_TRUE(r.source.Open(3));
  EXPECT_TRUE(r.source.refusedAt("#3"));
  EXPECT_EQ(r.fake.gdiOpens, (std::vector<std::string>{"#3"}));  // by position
}

TEST(WindowsSource, WithoutGDITheDXGIErrorStands) {
  sourceRig r;
  r.source.AllowGDI = false;
  const base::Error err = base::NewError("D3D11CreateDevice: E_FAIL");
  r.fake.dxgiErr = err;
  auto d = r.source.Open(0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), err);
  EXPECT_FALSE(r.source.refusedAt("D1"));
  EXPECT_FALSE(r.fake.refusers.back());  // nothing to refuse through either
  EXPECT_TRUE(r.fake.gdiOpens.empty());
}

TEST(WindowsSource, SecureDesktop) {
  {
    sourceRig r;  // DXGI says so
    r.fake.dxgiErr = ErrSecureDesktop;
    auto d = r.source.Open(0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), ErrSecureDesktop);
    EXPECT_FALSE(r.source.refusedAt("D1"));
    EXPECT_TRUE(r.fake.gdiOpens.empty());
  }
  {
    sourceRig r;  // the desktop says so after DXGI failed: its error is dropped
    r.fake.dxgiErr = base::NewError("DuplicateOutput: E_FAIL");
    r.fake.desktop = DesktopSecure;
    auto d = r.source.Open(0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), ErrSecureDesktop);
    EXPECT_TRUE(r.fake.gdiOpens.empty());
  }
  {
    sourceRig r;  // the probe replaces the system's
    r.fake.desktop = DesktopSecure;
    r.source.Probe = [] { return DesktopNormal; };
    EXPECT_EQ(r.source.Desktop(), DesktopNormal);
  }
}

TEST(WindowsSource, GDIFailures) {
  sourceRig r;
  r.fake.dxgiErr = base::NewError("DuplicateOutput: E_FAIL; session is active");
  r.fake.gdiErr = ErrNoMonitor;
  auto d = r.source.Open(0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dxgi: DuplicateOutput: E_FAIL; session is active; gdi: no monitor to capture");
  EXPECT_TRUE(base::Is(d.error(), ErrNoMonitor));
  d = r.source.Open(0);  // DXGI skipped now: GDI's error alone
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ErrNoMonitor);
}

TEST(WindowsSource, PointerPosition) {
  sourceRig r;
  EXPECT_EQ(r.source.Position().X, 5);
  EXPECT_TRUE(r.source.Position().Ok);
}

}  // namespace
}  // namespace fernlight::screen
