#include "internal/screen/pixels/composite.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "internal/screen/fake_picture.h"

namespace fernlight::screen {
namespace {

using std::chrono::milliseconds;

Monitor mon(int index, int left, int top, int w, int h, bool primary = false, double scale = 1) {
  Monitor m;
  m.Index = index;
  m.Name = "\\\\.\\DISPLAY" + std::to_string(index + 1);
  m.Left = left;
  m.Top = top;
  m.Width = w;
  m.Height = h;
  m.Scale = scale;
  m.Primary = primary;
  return m;
}

TEST(Arrange, LaysMonitorsOutAsOnTheDesktop) {
  struct Case {
    const char* name;
    std::vector<Monitor> list;
    int maxW, maxH;
    bool inPoints;
    int width, height;
    bool limited;
    std::vector<Place> places;
  };
  const Case cases[] = {
      {"two side by side",
       {mon(0, 0, 0, 1920, 1080, true), mon(1, 1920, 0, 1920, 1080)},
       0,
       0,
       false,
       3840,
       1080,
       false,
       {{0, 0, 0, 1920, 1080}, {1, 1920, 0, 1920, 1080}}},
      {"three side by side",
       {mon(0, 0, 0, 1920, 1080, true), mon(1, 1920, 0, 1920, 1080), mon(2, 3840, 0, 1920, 1080)},
       0,
       0,
       false,
       3840,
       720,
       true,
       {{0, 0, 0, 1280, 720}, {1, 1280, 0, 1280, 720}, {2, 2560, 0, 1280, 720}}},
      {"large beside small",
       {mon(0, 0, 0, 2560, 1440, true), mon(1, 2560, 360, 1920, 1080)},
       0,
       0,
       false,
       3840,
       1234,
       true,
       {{0, 0, 0, 2194, 1234}, {1, 2194, 309, 1646, 925}}},
      {"left of the primary",
       {mon(0, 0, 0, 1920, 1080, true), mon(1, -1280, 200, 1280, 1024)},
       0,
       0,
       false,
       3200,
       1224,
       false,
       {{0, 1280, 0, 1920, 1080}, {1, 0, 200, 1280, 1024}}},
      {"empty list", {}, 0, 0, false, 2, 2, false, {}},
      {"in points, scale 2 beside 1",
       {mon(0, 0, 0, 1920, 1080, true, 1), mon(1, 1920, 0, 1920, 1080, false, 2)},
       0,
       0,
       true,
       2880,
       1080,
       false,
       {{0, 0, 0, 1920, 1080}, {1, 1920, 0, 960, 540}}},
      {"in points, no primary: the first's scale",
       {mon(0, 0, 0, 1000, 500, false, 2), mon(1, 1000, 0, 1000, 500, false, 1)},
       0,
       0,
       true,
       3000,
       1000,
       false,
       {{0, 0, 0, 1000, 500}, {1, 1000, 0, 2000, 1000}}},
      {"odd size rounds up to even", {mon(0, 0, 0, 1365, 767)}, 0, 0, false, 1366, 768, false, {{0, 0, 0, 1365, 767}}},
      // 1001 rounds up to 1002, above the maximum: cut to 1000, which clips the
      // second place.
      {"odd maximum",
       {mon(0, 0, 0, 3000, 1000), mon(1, 3000, 0, 3000, 1000)},
       1001,
       0,
       false,
       1000,
       168,
       true,
       {{0, 0, 0, 501, 167}, {1, 501, 0, 499, 167}}},
      {"tiny monitor keeps a pixel",
       {mon(0, 0, 0, 100000, 10), mon(1, 100000, 0, 1, 1)},
       0,
       0,
       false,
       3840,
       2,
       true,
       {{0, 0, 0, 3840, 1}, {1, 3840, 0, 1, 1}}},
  };
  for (const Case& c : cases) {
    View v = Arrange(c.list, c.maxW, c.maxH, c.inPoints);
    EXPECT_TRUE(v.All) << c.name;
    EXPECT_EQ(v.Width, c.width) << c.name;
    EXPECT_EQ(v.Height, c.height) << c.name;
    EXPECT_EQ(v.Limited, c.limited) << c.name;
    EXPECT_EQ(v.Limited, v.Scale < 1) << c.name;
    EXPECT_EQ(v.Places, c.places) << c.name;
  }
  View three = Arrange(cases[1].list, 0, 0, false);
  EXPECT_DOUBLE_EQ(three.Scale, 3840.0 / 5760.0);
  EXPECT_DOUBLE_EQ(Arrange(cases[2].list, 0, 0, false).Scale, 3840.0 / 4480.0);
}

TEST(View, JSONKeepsMemberOrderAndShortNumbers) {
  View v = Arrange({mon(0, 0, 0, 1920, 1080, true), mon(1, 1920, 0, 1920, 1080)}, 0, 0, false);
  EXPECT_EQ(ViewJSON(v),
            R"({"all":true,"width":3840,"height":1080,"scale":1,"limited":false,"places":[)"
            R"({"monitor":0,"x":0,"y":0,"w":1920,"h":1080},{"monitor":1,"x":1920,"y":0,"w":1920,"h":1080}]})");
  EXPECT_EQ(ViewJSON(Arrange({}, 0, 0, false)),
            R"({"all":true,"width":2,"height":2,"scale":1,"limited":false,"places":[]})");
  View half;
  half.Width = 1920;
  half.Height = 540;
  half.Scale = 0.5;
  half.Limited = true;
  EXPECT_EQ(ViewJSON(half), R"({"all":false,"width":1920,"height":540,"scale":0.5,"limited":true,"places":[]})");
}

// A duplicator that answers from a script; what it was asked is recorded.
struct call {
  base::Result<std::optional<Frame>> result;
};
class scriptedDup final : public Duplicator, public Kinder {
 public:
  scriptedDup(std::string kind, std::vector<std::string>* log, int index)
      : kind_(std::move(kind)), log_(log), index_(index) {}
  void Close() override { log_->push_back("close " + std::to_string(index_)); }
  base::Result<std::optional<Frame>> Next(Duration timeout) override {
    timeouts.push_back(timeout);
    if (script.empty()) return base::Fail(ErrTimeout);
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }
  std::string Kind() const override { return kind_; }

  std::deque<base::Result<std::optional<Frame>>> script;
  std::vector<Duration> timeouts;

 private:
  std::string kind_;
  std::vector<std::string>* log_;
  int index_;
};

class scriptedSource final : public Source {
 public:
  DesktopState Desktop() override { return DesktopNormal; }
  base::Result<std::vector<Monitor>> Monitors() override { return list; }
  base::Result<std::unique_ptr<Duplicator>> Open(int index) override {
    log.push_back("open " + std::to_string(index));
    if (auto f = fail.find(index); f != fail.end()) return base::Fail(f->second);
    auto d = std::make_unique<scriptedDup>(kinds.count(index) ? kinds[index] : "dxgi", &log, index);
    dups[index] = d.get();
    return std::unique_ptr<Duplicator>(std::move(d));
  }

  std::vector<Monitor> list;
  std::map<int, std::string> kinds;
  std::map<int, base::Error> fail;
  std::map<int, scriptedDup*> dups;
  std::vector<std::string> log;
};

compositeDup* asComposite(const std::unique_ptr<Duplicator>& d) { return dynamic_cast<compositeDup*>(d.get()); }

TEST(OpenComposite, OpensPlacedMonitorsAndJoinsKinds) {
  scriptedSource src;
  src.list = {mon(0, 0, 0, 64, 32, true), mon(1, 64, 0, 64, 32), mon(2, 128, 0, 64, 32)};
  src.kinds = {{0, "dxgi"}, {1, "gdi"}, {2, "dxgi"}};
  View v = Arrange(src.list, 0, 0, false);
  auto d = openComposite(src, src.list, v);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto* c = asComposite(*d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Kind(), "dxgi+gdi");
  EXPECT_EQ(c->subs.size(), 3u);
  EXPECT_EQ(c->stride, 192 * 4);
  ASSERT_EQ(c->canvas.size(), 192u * 32 * 4);
  for (std::size_t i = 0; i < c->canvas.size(); i += 4) {
    ASSERT_EQ(c->canvas[i], 40);
    ASSERT_EQ(c->canvas[i + 1], 40);
    ASSERT_EQ(c->canvas[i + 2], 40);
    ASSERT_EQ(c->canvas[i + 3], 255);
  }

  // A monitor the view does not place is left out; none placed is no monitor.
  View onlyLast = v;
  onlyLast.Places = {v.Places[2]};
  src.log.clear();
  auto one = openComposite(src, src.list, onlyLast);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(src.log, (std::vector<std::string>{"open 2"}));
  EXPECT_EQ(asComposite(*one)->places, (std::vector<Place>{v.Places[2]}));
  View none = v;
  none.Places.clear();
  auto nothing = openComposite(src, src.list, none);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(base::Is(nothing.error(), ErrNoMonitor));

  src.kinds = {{0, ""}, {1, ""}, {2, "gdi"}};
  EXPECT_EQ(asComposite(*openComposite(src, src.list, v))->Kind(), "gdi");
}

TEST(OpenComposite, AFailedMonitorClosesTheOthersAndFailsUnchanged) {
  scriptedSource src;
  src.list = {mon(0, 0, 0, 64, 32, true), mon(1, 64, 0, 64, 32), mon(2, 128, 0, 64, 32)};
  base::Error boom = base::NewError("output 2 is gone");
  src.fail[2] = boom;
  auto d = openComposite(src, src.list, Arrange(src.list, 0, 0, false));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), boom);
  EXPECT_EQ(src.log, (std::vector<std::string>{"open 0", "open 1", "open 2", "close 0", "close 1"}));
}

Frame pictureFrame(const FakePicture& p, std::vector<Rect> dirty = {}, bool full = false) {
  Frame f = p.AsFrame();
  f.Dirty = std::move(dirty);
  f.Full = full;
  return f;
}

Pointer pointerAt(int x, int y, bool visible) {
  Pointer p;
  p.X = x;
  p.Y = y;
  p.Visible = visible;
  p.Known = true;
  return p;
}

struct rig {
  scriptedSource src;
  std::unique_ptr<Duplicator> dup;
  compositeDup* c = nullptr;
  FakePicture left{64, 32}, right{64, 32};

  rig() {
    src.list = {mon(0, 0, 0, 64, 32, true), mon(1, 64, 0, 64, 32)};
    auto d = openComposite(src, src.list, Arrange(src.list, 0, 0, false));
    dup = std::move(*d);
    c = asComposite(dup);
  }
  scriptedDup& sub(int i) { return *src.dups[i]; }
  std::uint8_t* canvasAt(int x, int y) { return &c->canvas[y * c->stride + x * 4]; }
};

TEST(CompositeNext, SplitsTheTimeOutWithAFloor) {
  rig r;
  EXPECT_FALSE(r.dup->Next(milliseconds(50)).has_value());
  EXPECT_FALSE(r.dup->Next(milliseconds(1)).has_value());
  for (int i : {0, 1}) {
    EXPECT_EQ(r.sub(i).timeouts, (std::vector<Duration>{milliseconds(25), milliseconds(1)}));
  }
}

TEST(CompositeNext, AnswersFromWhatTheMonitorsGave) {
  struct Case {
    const char* name;
    std::vector<std::optional<Frame>> left, right;  // per call; none: time-out
    Pointer before;                                 // ptr before the call
    bool wantError;                                 // ErrTimeout
    bool wantPixels;
    Pointer wantPointer;
  };
  FakePicture px(64, 32);
  Frame moveLeft;
  moveLeft.Pointer = pointerAt(5, 6, true);
  Frame hideLeft;
  hideLeft.Pointer = pointerAt(5, 6, false);
  Frame nothing;
  Pointer onLeft = pointerAt(5, 6, true);
  Pointer onRight = pointerAt(1, 2, true);
  onRight.Monitor = 1;
  Pointer hiddenLeft = onLeft;
  hiddenLeft.Visible = false;
  const Case cases[] = {
      {"all time out", {}, {}, {}, true, false, {}},
      {"pointer moved", {moveLeft}, {}, {}, false, false, onLeft},
      {"same pointer again", {moveLeft}, {}, onLeft, true, false, onLeft},
      {"hidden where it was shown", {hideLeft}, {}, onLeft, false, false, hiddenLeft},
      {"hidden elsewhere", {hideLeft}, {}, onRight, true, false, onRight},
      {"unknown pointer, no pixels", {nothing}, {nothing}, onLeft, true, false, onLeft},
      {"pixels", {pictureFrame(px)}, {}, {}, false, true, {}},
      {"pixels and pointer",
       {},
       {[&] {
         Frame f = pictureFrame(px);
         f.Pointer = pointerAt(1, 2, true);
         return f;
       }()},
       onLeft,
       false,
       true,
       onRight},
  };
  for (const Case& c : cases) {
    rig r;
    r.c->ptr = c.before;
    for (auto& f : c.left) r.sub(0).script.push_back(f);
    for (auto& f : c.right) r.sub(1).script.push_back(f);
    auto got = r.dup->Next(milliseconds(20));
    if (c.wantError) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrTimeout)) << c.name;
      EXPECT_EQ(r.c->ptr, c.wantPointer) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
    const Frame& f = **got;
    EXPECT_EQ(f.Width, 128) << c.name;
    EXPECT_EQ(f.Height, 32) << c.name;
    EXPECT_EQ(f.Pointer, c.wantPointer) << c.name;
    EXPECT_EQ(!f.BGRA.empty(), c.wantPixels) << c.name;
    if (c.wantPixels) {
      EXPECT_TRUE(f.Full) << c.name;
      EXPECT_TRUE(f.Dirty.empty()) << c.name;
      EXPECT_EQ(f.Stride, 128 * 4) << c.name;
      EXPECT_EQ(f.BGRA.data(), r.c->canvas.data()) << c.name;
    }
  }
}

TEST(CompositeNext, SubErrorsEndTheCallButKeepWhatWasDrawn) {
  rig r;
  r.left.Fill(1, 2, 3);
  base::Error lost = base::Wrap("AcquireNextFrame", ErrAccessLost);
  r.sub(0).script.push_back(pictureFrame(r.left));
  r.sub(1).script.push_back(base::Fail(lost));
  auto got = r.dup->Next(milliseconds(20));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), lost);
  EXPECT_EQ(r.canvasAt(10, 10)[0], 1);
}

TEST(CompositeNext, RedrawsOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::vector<Rect> dirty;
    bool full;
    Rect want;  // the canvas area of the left monitor that takes the new colour
  };
  const Case cases[] = {
      {"dirty rectangle", {{2, 3, 10, 12}}, false, {2, 3, 10, 12}},
      {"two rectangles", {{0, 0, 1, 1}, {60, 30, 64, 32}}, false, {0, 0, 64, 32}},
      {"full", {{2, 3, 10, 12}}, true, {0, 0, 64, 32}},
      {"no dirty list", {}, false, {0, 0, 64, 32}},
  };
  for (const Case& c : cases) {
    rig r;
    r.left.Fill(9, 9, 9);
    r.sub(0).script.push_back(pictureFrame(r.left, {}, true));
    ASSERT_TRUE(r.dup->Next(milliseconds(2)).has_value());
    r.left.Fill(200, 100, 50);
    r.sub(0).script.push_back(pictureFrame(r.left, c.dirty, c.full));
    ASSERT_TRUE(r.dup->Next(milliseconds(2)).has_value());
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 128; ++x) {
        int want = 40;  // the right monitor never drew
        if (x < 64) {
          bool inside = x >= c.want.X0 && x < c.want.X1 && y >= c.want.Y0 && y < c.want.Y1;
          if (c.dirty.size() == 2 && !c.full) inside = (x == 0 && y == 0) || (x >= 60 && y >= 30);
          want = inside ? 200 : 9;
        }
        ASSERT_EQ(r.canvasAt(x, y)[0], want) << c.name << " at " << x << "," << y;
      }
  }
}

TEST(CompositeClose, ClosesInOrderOnceAndThenRefuses) {
  rig r;
  r.dup->Close();
  EXPECT_EQ(r.src.log, (std::vector<std::string>{"open 0", "open 1", "close 0", "close 1"}));
  r.dup->Close();
  EXPECT_EQ(r.src.log.size(), 4u);
  auto got = r.dup->Next(milliseconds(5));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrAccessLost));
}

TEST(BlitScaled, CopiesOrAveragesIntoThePlaceOnly) {
  std::mt19937 rng(31);
  FakePicture src(40, 30);
  src.Noise(rng);
  auto box = [&](int x0, int y0, int x1, int y1, int c) {
    std::uint32_t s = 0, n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) s += src.At(x, y)[c], ++n;
    return static_cast<int>((s + n / 2) / n);
  };
  struct Case {
    const char* name;
    Place place;
    Rect r;
    int cw, ch;
  };
  const Case cases[] = {
      {"same size", {0, 5, 3, 40, 30}, {0, 0, 40, 30}, 60, 40},
      {"same size clipped by the canvas", {0, 30, 20, 40, 30}, {0, 0, 40, 30}, 50, 35},
      {"down by two", {0, 2, 1, 20, 15}, {0, 0, 40, 30}, 30, 20},
      {"down, uneven", {0, 0, 0, 27, 19}, {0, 0, 40, 30}, 30, 20},
      {"larger than the place", {0, 3, 2, 10, 7}, {0, 0, 40, 30}, 20, 12},
      {"one dirty pixel", {0, 0, 0, 20, 15}, {7, 9, 8, 10}, 20, 15},
      {"dirty beyond the picture", {0, 0, 0, 20, 15}, {30, 20, 90, 90}, 20, 15},
      {"up", {0, 1, 1, 50, 45}, {0, 0, 40, 30}, 60, 50},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(c.cw) * c.ch * 4, 7);
    blitScaled(canvas, c.cw * 4, c.cw, c.ch, src.Px, c.place, src.Stride, 40, 30, c.r);
    const Place& p = c.place;
    bool same = p.W == 40 && p.H == 30;
    for (int y = 0; y < c.ch; ++y)
      for (int x = 0; x < c.cw; ++x) {
        const std::uint8_t* o = &canvas[(y * c.cw + x) * 4];
        bool inPlace = x >= p.X && x < p.X + p.W && y >= p.Y && y < p.Y + p.H;
        // Which canvas pixels the rectangle reaches.
        Rect r{std::max(c.r.X0, 0), std::max(c.r.Y0, 0), std::min(c.r.X1, 40), std::min(c.r.Y1, 30)};
        int dx0 = p.X + r.X0 * p.W / 40, dx1 = p.X + (r.X1 * p.W + 39) / 40;
        int dy0 = p.Y + r.Y0 * p.H / 30, dy1 = p.Y + (r.Y1 * p.H + 29) / 30;
        bool reached = inPlace && x >= dx0 && x < dx1 && y >= dy0 && y < dy1;
        if (!reached) {
          ASSERT_EQ(o[0], 7) << c.name << " at " << x << "," << y;
          ASSERT_EQ(o[3], 7) << c.name << " at " << x << "," << y;
          continue;
        }
        int u = x - p.X, v = y - p.Y;
        if (same) {
          for (int k = 0; k < 4; ++k) ASSERT_EQ(o[k], src.At(u, v)[k]) << c.name;
          continue;
        }
        int s0 = u * 40 / p.W, s1 = std::max((u + 1) * 40 / p.W, s0 + 1);
        int t0 = v * 30 / p.H, t1 = std::max((v + 1) * 30 / p.H, t0 + 1);
        s0 = std::min(s0, 39), s1 = std::min(s1, 40), t0 = std::min(t0, 29), t1 = std::min(t1, 30);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(o[k], box(s0, t0, s1, t1, k)) << c.name << " at " << x << "," << y;
        ASSERT_EQ(o[3], 255) << c.name;
      }
  }
}

TEST(BlitScaled, OneDirtyPixelRedrawsItsWholeBox) {
  FakePicture src(4, 4);
  src.Fill(0, 0, 0);
  src.Set(0, 0, 100, 100, 100);
  src.Set(1, 1, 201, 201, 201);
  std::vector<std::uint8_t> canvas(2 * 2 * 4, 7);
  blitScaled(canvas, 8, 2, 2, src.Px, {0, 0, 0, 2, 2}, src.Stride, 4, 4, {1, 1, 2, 2});
  // (100 + 201 + 0 + 0 + 4 / 2) / 4, not the changed pixel's 201.
  EXPECT_EQ(canvas[0], 75);
  EXPECT_EQ(canvas[3], 255);
  EXPECT_EQ(canvas[4], 7);
}

TEST(BlitScaled, NothingForEmptyOrShortInput) {
  FakePicture src(8, 8);
  src.Fill(1, 1, 1);
  struct Case {
    Place p;
    int sw, sh;
    std::size_t srcBytes;
  };
  const Case cases[] = {{{0, 0, 0, 8, 8}, 0, 8, 256},  {{0, 0, 0, 8, 8}, 8, 0, 256}, {{0, 0, 0, 0, 8}, 8, 8, 256},
                        {{0, 0, 0, 8, -1}, 8, 8, 256}, {{0, 0, 0, 8, 8}, 8, 8, 255}, {{0, 9, 0, 8, 8}, 8, 8, 256},
                        {{0, -20, 0, 8, 8}, 8, 8, 256}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> canvas(8 * 8 * 4, 7);
    blitScaled(canvas, 32, 8, 8, std::span(src.Px).first(c.srcBytes), c.p, 32, c.sw, c.sh, {0, 0, 8, 8});
    EXPECT_EQ(canvas, std::vector<std::uint8_t>(canvas.size(), 7)) << c.p.X << " " << c.p.W;
  }
}

}  // namespace
}  // namespace fernlight::screen
