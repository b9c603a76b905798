#include "internal/screen/capture/windows_source.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/fake_clock.h"
#include "internal/screen/stream/capture.h"
#include "internal/screen/capture/dxgi_windows.h"
#include "internal/screen/stream/fake_capture.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

std::string kind(const Duplicator& d) { return dynamic_cast<const Kinder&>(d).Kind(); }

// One factory serves every enumeration while the adapters stay as they are.
TEST(WindowsSourceWindows, TheDXGIFactoryIsKept) {
  auto first = currentFactory();
  ASSERT_TRUE(first) << first.error().Text();
  auto again = currentFactory();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->Get(), again->Get());
  auto outs = enumerateOutputs();
  ASSERT_TRUE(outs) << outs.error().Text();
  auto next = currentFactory();
  ASSERT_TRUE(next);
  EXPECT_EQ(first->Get(), next->Get());
}

// The test display has no desktop duplication: the source falls back to GDI.
TEST(WindowsSourceWindows, RefusedDuplicationFallsBackToGDIAndIsRetried) {
  auto dxgi = openDXGI(0);
  ASSERT_FALSE(dxgi) << "this display duplicates its desktop; the fallback is not exercised";
  ::testing::Test::RecordProperty("dxgi", dxgi.error().Text());

  auto clock = std::make_shared<base::FakeClock>();
  WindowsSource source(systemScreen(), clock);
  source.AllowGDI = true;
  auto list = source.Monitors();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_FALSE(list->empty());
  const std::string key = list->front().Name.empty() ? "#0" : list->front().Name;

  auto d = source.Open(0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(kind(**d), "gdi");
  const auto refused = source.refusedAt(key);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, clock->Monotonic());

  auto f = (*d)->Next(0ms);
  ASSERT_TRUE(f && *f) << (f ? "no frame" : f.error().Text());
  EXPECT_TRUE((*f)->Full);

  // Once the refusal has run out, the GDI capture tries duplication again; refused
  // again, it goes on and the refusal starts over.
  clock->Advance(30s);
  f = (*d)->Next(0ms);
  EXPECT_TRUE(f || base::Is(f.error(), ErrTimeout)) << f.error().Text();
  EXPECT_EQ(source.refusedAt(key), clock->Monotonic());
  (*d)->Close();

  // Without the fallback the duplication's own error stands.
  WindowsSource plain(systemScreen(), clock);
  auto e = plain.Open(0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), dxgi.error().Text());
}

TEST(WindowsSourceWindows, CaptureStatusNamesTheSource) {
  auto source = NewWindowsSource();
  PacingSink sink;
  Capturer cap;
  cap.Source = source.get();
  cap.Sink = &sink;
  cap.TargetFPS = 60;
  int pictures = 0;
  // Ends at the first picture; the limit is only against a hang (under Wine on a
  // loaded machine the first GDI capture alone may take seconds).
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(base::RealClock()), 60s);
  sink.onFrame = [&, cancel = cancel](const Frame& f) {
    if (!f.PointerOnly() && ++pictures == 1) cancel();
  };
  // Only the context ends the run, whichever of its two ways comes first.
  const base::Error err = cap.Run(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  cancel();
  ASSERT_FALSE(sink.statuses.empty());
  EXPECT_EQ(sink.statuses.front().State, "capturing");
  EXPECT_EQ(sink.statuses.front().Source, "gdi");
  EXPECT_EQ(sink.statuses.back().State, "stopped");
  EXPECT_EQ(pictures, 1);
}

}  // namespace
}  // namespace fernlight::screen
