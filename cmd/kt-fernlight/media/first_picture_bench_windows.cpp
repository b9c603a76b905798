// The time from a viewer's offer to its first picture, through the screen media
// hub with the Windows platform (GDI capture and JPEG under Wine) and a real
// viewer's connection on loopback, split where the picture waits: the answer,
// the connection (until the viewer's data channel is open), the capture loop's
// pass that takes the picture, its encoding, and its delivery (until the viewer
// has its bytes). Beside it the floor: one capture and one JPEG of the same
// screen, and the set-up of a bare connection between the same peers. The hub
// runs before the offer, as it does once the person has agreed, over a still
// screen and over one that changes all the time. The platform is wrapped to
// note when its pictures and encodings end; nothing else of it changes.
//
//   first_picture_bench [--quick]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/media/windows_media.h"
#include "internal/rtc/envelope.h"
#include "internal/rtc/fake_viewer.h"
#include "internal/rtc/peer.h"
#include "internal/base/thread.h"
#include "internal/screen/capture/gdi_windows.h"
#include "internal/screen/capture/windows_source.h"
#include "internal/screen/pixels/jpeg.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What happened when, from every thread of the run.
struct timeline {
  struct span {
    steady::time_point start, end;
    std::size_t bytes = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<span> captures, encodes;
  std::optional<steady::time_point> answer;
  std::optional<span> picture;  // the viewer's first binary message: end is when it came

  void note(std::vector<span>& list, span s) {
    {
      std::lock_guard lock(mu);
      list.push_back(s);
    }
    cv.notify_all();
  }
};

class timedDuplicator final : public screen::Duplicator, public screen::Kinder {
 public:
  timedDuplicator(std::unique_ptr<screen::Duplicator> inner, std::shared_ptr<timeline> tl)
      : inner_(std::move(inner)), tl_(std::move(tl)) {}
  void Close() override { inner_->Close(); }
  base::Result<std::optional<screen::Frame>> Next(screen::Duration timeout) override {
    const auto start = steady::now();
    auto r = inner_->Next(timeout);
    if (r && r->has_value() && !(*r)->PointerOnly()) tl_->note(tl_->captures, {start, steady::now()});
    return r;
  }
  std::string Kind() const override {
    auto* k = dynamic_cast<screen::Kinder*>(inner_.get());
    return k ? k->Kind() : std::string();
  }

 private:
  std::unique_ptr<screen::Duplicator> inner_;
  std::shared_ptr<timeline> tl_;
};

class timedSource final : public screen::Source, public screen::PointerLocator {
 public:
  timedSource(std::unique_ptr<screen::Source> inner, std::shared_ptr<timeline> tl)
      : inner_(std::move(inner)), tl_(std::move(tl)) {}
  screen::DesktopState Desktop() override { return inner_->Desktop(); }
  base::Result<std::vector<screen::Monitor>> Monitors() override { return inner_->Monitors(); }
  base::Result<std::unique_ptr<screen::Duplicator>> Open(int index) override {
    auto d = inner_->Open(index);
    if (!d) return d;
    return std::unique_ptr<screen::Duplicator>(std::make_unique<timedDuplicator>(std::move(*d), tl_));
  }
  screen::PointerPosition Position() override {
    auto* p = dynamic_cast<screen::PointerLocator*>(inner_.get());
    return p ? p->Position() : screen::PointerPosition{};
  }

 private:
  std::unique_ptr<screen::Source> inner_;
  std::shared_ptr<timeline> tl_;
};

// The JPEG encoder with every capability the stream looks for in it.
class timedJPEG final : public screen::Encoder,
                        public screen::QualitySetter,
                        public screen::Repeater,
                        public screen::KeyRepeater {
 public:
  timedJPEG(std::unique_ptr<screen::Encoder> inner, std::shared_ptr<timeline> tl)
      : inner_(std::move(inner)), tl_(std::move(tl)) {}
  void Close() override { inner_->Close(); }
  std::string Codec() const override { return inner_->Codec(); }
  base::Result<screen::EncodeOutput> Encode(const screen::Frame& frame, bool key) override {
    return timed([&] { return inner_->Encode(frame, key); });
  }
  void SetQuality(int quality) override { dynamic_cast<screen::QualitySetter&>(*inner_).SetQuality(quality); }
  base::Result<screen::EncodeOutput> EncodeLast() override {
    return timed([&] { return dynamic_cast<screen::Repeater&>(*inner_).EncodeLast(); });
  }
  base::Result<screen::EncodeOutput> EncodeLastKey() override {
    return timed([&] { return dynamic_cast<screen::KeyRepeater&>(*inner_).EncodeLastKey(); });
  }

 private:
  template <class F>
  base::Result<screen::EncodeOutput> timed(F&& f) {
    const auto start = steady::now();
    base::Result<screen::EncodeOutput> r = f();
    if (r && !r->Data.empty()) tl_->note(tl_->encodes, {start, steady::now(), r->Data.size()});
    return r;
  }
  std::unique_ptr<screen::Encoder> inner_;
  std::shared_ptr<timeline> tl_;
};

class timedPlatform final : public mediaPlatform {
 public:
  timedPlatform(std::shared_ptr<mediaPlatform> inner, std::shared_ptr<timeline> tl)
      : inner_(std::move(inner)), tl_(std::move(tl)) {}
  void LockCaptureThread() override { inner_->LockCaptureThread(); }
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int width, int height, int fps) override {
    return wrap(inner_->NewEncoder(width, height, fps));
  }
  std::shared_ptr<input::Injector> NewInjector() override { return inner_->NewInjector(); }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override {
    auto s = inner_->NewSource();
    if (!s) return s;
    return std::unique_ptr<screen::Source>(std::make_unique<timedSource>(std::move(*s), tl_));
  }
  std::shared_ptr<base::Clock> CaptureClock() override { return inner_->CaptureClock(); }
  bool OffersVideoEncoder() const override { return inner_->OffersVideoEncoder(); }
  base::Result<std::unique_ptr<screen::Encoder>> NewVideoEncoder(const screen::EncoderRequest& r) override {
    return wrap(inner_->NewVideoEncoder(r));
  }

 private:
  // Only JPEG is timed: an H.264 encoder goes as it is.
  base::Result<std::unique_ptr<screen::Encoder>> wrap(base::Result<std::unique_ptr<screen::Encoder>> e) {
    if (!e || !dynamic_cast<screen::JPEGEncoder*>(e->get())) return e;
    return std::unique_ptr<screen::Encoder>(std::make_unique<timedJPEG>(std::move(*e), tl_));
  }
  std::shared_ptr<mediaPlatform> inner_;
  std::shared_ptr<timeline> tl_;
};

// A window over the whole screen with a desktop-like picture (a window of text
// lines on a gradient), and a box that moves for the changing screen.
class stage {
 public:
  static constexpr int W = 1920, H = 1080, kBox = 200;
  stage() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FernlightFirstPictureBench";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, W, H,
                            nullptr, nullptr, wc.hInstance, nullptr);
    pump();
    paint();
  }
  ~stage() { DestroyWindow(hwnd_); }
  void paint() {
    std::vector<std::uint8_t> px(std::size_t(W) * H * 4);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        std::uint8_t* p = &px[(std::size_t(y) * W + x) * 4];
        const bool window = x > 300 && x < 1500 && y > 200 && y < 900;
        const bool text = window && (y / 3) % 6 == 0 && ((x * 7 + y) % 11) < 6;
        p[0] = std::uint8_t(window ? (text ? 30 : 245) : 120 + y / 9);
        p[1] = std::uint8_t(window ? (text ? 30 : 245) : 60 + x / 16);
        p[2] = std::uint8_t(window ? (text ? 30 : 245) : 90);
        p[3] = 255;
      }
    }
    HDC dc = GetDC(hwnd_);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), W, -H, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    SetDIBitsToDevice(dc, 0, 0, W, H, 0, 0, 0, H, px.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(hwnd_, dc);
    GdiFlush();
    pump();
  }
  // The box one step on, in another colour.
  void step() {
    ++i_;
    HDC dc = GetDC(hwnd_);
    RECT r{100 + i_ % 40 * 5, 400, 100 + i_ % 40 * 5 + kBox, 400 + kBox};
    HBRUSH b = CreateSolidBrush(RGB(200, 40 + i_ % 100, 80));
    FillRect(dc, &r, b);
    DeleteObject(b);
    ReleaseDC(hwnd_, dc);
    GdiFlush();
    pump();
  }
  void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

 private:
  HWND hwnd_ = nullptr;
  int i_ = 0;
};

viewerMaker loopbackViewers() {
  return [](viewerConfig c) {
    c.HostAddresses = std::vector<std::string>{"127.0.0.1"};
    return peerViewers({})(std::move(c));
  };
}

struct firstPicture {
  bool ok = false;
  std::string failure;
  double answer = 0, connection = 0, capture = 0, encode = 0, delivery = 0, total = 0;
  double grab = -1;  // the capture's own time when the picture was captured after the offer
  std::size_t bytes = 0;
  int attempts = 0;  // encodings of the picture (more when it was made to fit)
};

// Waits until done() holds, stepping the stage every pass while the screen is to
// change; false after limit.
template <class F>
bool waitFor(timeline& tl, stage& s, bool changing, F done, steady::duration limit = 20s) {
  const auto until = steady::now() + limit;
  for (;;) {
    {
      std::unique_lock lock(tl.mu);
      if (tl.cv.wait_for(lock, 15ms, [&] { return done(); })) return true;
    }
    if (steady::now() > until) return false;
    if (changing) s.step();
  }
}

firstPicture runHub(stage& s, bool changing) {
  firstPicture r;
  auto tl = std::make_shared<timeline>();
  auto viewer = rtc::testing::FakeViewer::Create([tl](std::span<const std::uint8_t> data, bool isText) {
    if (isText) return;
    {
      std::lock_guard lock(tl->mu);
      const auto now = steady::now();
      if (!tl->picture) tl->picture = timeline::span{now, now, data.size()};
    }
    tl->cv.notify_all();
  });
  if (!viewer) {
    r.failure = viewer.error().Text();
    return r;
  }
  std::mutex failMu;
  std::string refused;
  mediaOptions o;
  o.newViewer = loopbackViewers();
  auto m = newScreenMedia(
      std::make_shared<timedPlatform>(windowsMedia({}), tl),
      [&](std::string_view env) {
        auto e = rtc::Parse(env);
        if (e && e->Kind == "answer") {
          std::lock_guard lock(tl->mu);
          if (!tl->answer) tl->answer = steady::now();
        }
        if (base::Error err = (*viewer)->Take(env)) {
          std::lock_guard lock(failMu);
          refused = err.Text();
        }
      },
      std::move(o));
  if (!m) {
    r.failure = m.error().Text();
    return r;
  }
  if (const std::string c = (*m)->codec(); c != "jpeg") {
    r.failure = "the stream is " + c + " here, on the video track; this times the JPEG path";
    (*m)->Close();
    return r;
  }
  // The hub has shown the screen once before the technician comes.
  if (!waitFor(*tl, s, changing, [&] { return !tl->encodes.empty(); })) {
    r.failure = "no picture of the screen";
    (*m)->Close();
    return r;
  }
  const auto offered = steady::now();
  (*m)->Signal("operator:bench", (*viewer)->Offer());
  std::optional<steady::time_point> open;
  auto refusedNow = [&] {
    std::lock_guard lock(failMu);
    return !refused.empty();
  };
  for (const auto until = offered + 20s;
       !open && steady::now() < until && (*viewer)->Failure().empty() && !refusedNow();) {
    if ((*viewer)->WaitChannelOpen(15ms)) {
      open = steady::now();
    } else if (changing) {
      s.step();
    }
  }
  const bool got = open && waitFor(*tl, s, changing, [&] { return tl->picture.has_value(); });
  (*m)->Signal("operator:bench", rtc::testing::FakeViewer::Bye());
  (*m)->Close();
  if (!got) {
    std::lock_guard lock(failMu);
    r.failure = !open ? "the data channel did not open: " + (*viewer)->Failure() + refused : "no picture came";
    return r;
  }

  std::lock_guard lock(tl->mu);
  const auto received = tl->picture->end;
  r.bytes = tl->picture->bytes;
  // The encoding whose bytes came first: the first of their size done after
  // the answer (nothing reaches the viewer before), and before they came.
  const timeline::span* enc = nullptr;
  std::size_t at = 0;
  for (std::size_t i = 0; tl->answer && i < tl->encodes.size(); ++i) {
    const auto& e = tl->encodes[i];
    if (e.end >= *tl->answer && e.end <= received && e.bytes == r.bytes) {
      enc = &e;
      at = i;
      break;
    }
  }
  if (!enc || !tl->answer) {
    r.failure = "the picture's encoding was not seen";
    return r;
  }
  // The capture it came from, and the tries before it on the same picture (the
  // stream encodes again, smaller, what does not fit the viewer).
  const timeline::span* cap = nullptr;
  for (auto it = tl->captures.rbegin(); it != tl->captures.rend(); ++it) {
    if (it->end <= enc->start) {
      cap = &*it;
      break;
    }
  }
  auto first = at;
  while (first > 0 && tl->encodes[first - 1].start >= *open && (!cap || tl->encodes[first - 1].start >= cap->end) &&
         tl->encodes[first].start - tl->encodes[first - 1].end < 2ms) {
    --first;
  }
  r.attempts = static_cast<int>(at - first + 1);
  const auto encStart = tl->encodes[first].start;
  if (cap && cap->end > offered) r.grab = ms(cap->end - cap->start);
  r.answer = ms(*tl->answer - offered);
  r.connection = ms(*open - *tl->answer);
  r.capture = ms(encStart - *open);
  r.encode = ms(enc->end - encStart);
  r.delivery = ms(received - enc->end);
  r.total = ms(received - offered);
  r.ok = true;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct floorRun {
  bool ok = false;
  std::string failure;
  double capture = 0, encode = 0, connection = 0;
  double firstCapture = 0;  // a duplicator's first, which sets it up
};

void floorPicture(stage& s, floorRun& r) {
  // One capture of the changed screen by a duplicator that has made one
  // before, as the hub's is when a viewer comes, and one JPEG of it at the
  // program's quality on an encoder that has made one before.
  auto source = screen::NewWindowsSource();
  auto dup = source->Open(0);
  if (!dup) {
    r.failure = dup.error().Text();
    return;
  }
  auto t0 = steady::now();
  auto f = (*dup)->Next(screen::Duration(1s));
  r.firstCapture = ms(steady::now() - t0);
  // Four captures of a change, the median of them (the first few of a new
  // duplicator are slower), without a wait: a change the capture has not seen
  // yet is stepped again.
  std::vector<double> taken;
  for (int i = 0; i < 100 && taken.size() < 4 && f && f->has_value(); ++i) {
    s.step();
    t0 = steady::now();
    f = (*dup)->Next(screen::Duration::zero());
    const double took = ms(steady::now() - t0);
    if (f && f->has_value()) {
      taken.push_back(took);
      continue;
    }
    if (!f && !base::Is(f.error(), screen::ErrTimeout)) break;
    f = std::optional<screen::Frame>{screen::Frame{}};
  }
  r.capture = median(taken);
  if (!f || !f->has_value() || (*f)->PointerOnly()) {
    r.failure = f ? "no picture" : f.error().Text();
    return;
  }
  auto jpeg = screen::NewJPEGEncoder(60);
  base::Ignore(jpeg->Encode(**f, true), "a warm-up");
  t0 = steady::now();
  auto enc = jpeg->Encode(**f, true);
  r.encode = ms(steady::now() - t0);
  if (!enc) {
    r.failure = enc.error().Text();
    return;
  }
  (*dup)->Close();
}

floorRun runFloor(stage& s) {
  floorRun r;
  // On a thread set up as the hub's capture thread is.
  base::Thread("floor capture", [&] {
    windowsMedia({})->LockCaptureThread();
    floorPicture(s, r);
  }).Join();
  if (!r.failure.empty()) return r;

  // A bare connection between the same peers: the offer to the viewer's open
  // data channel.
  auto viewer = rtc::testing::FakeViewer::Create();
  if (!viewer) {
    r.failure = viewer.error().Text();
    return r;
  }
  auto offer = rtc::Parse((*viewer)->Offer());
  if (!offer) {
    r.failure = offer.error().Text();
    return r;
  }
  rtc::PeerConfig c;
  c.Participant = "operator:bare";
  c.Codec = "jpeg";
  c.HostAddresses = std::vector<std::string>{"127.0.0.1"};
  c.Send = [v = viewer->get()](const rtc::Envelope& e) -> base::Error {
    auto text = rtc::Marshal(e);
    if (!text) return text.error();
    return v->Take(*text);
  };
  const auto t0 = steady::now();
  auto peer = rtc::Peer::NewPeer(std::move(c));
  if (!peer) {
    r.failure = peer.error().Text();
    return r;
  }
  if (base::Error err = (*peer)->HandleOffer(offer->SDP)) {
    r.failure = err.Text();
    return r;
  }
  const bool open = (*viewer)->WaitChannelOpen();
  r.connection = ms(steady::now() - t0);
  (*peer)->Close();
  if (!open) {
    r.failure = "the bare connection did not open: " + (*viewer)->Failure();
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace
}  // namespace fernlight::app

int main(int argc, char** argv) {
  using namespace fernlight::app;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int runs = quick ? 3 : 9;
  fernlight::screen::SetThreadPerMonitorDPIAware();
  fernlight::base::Ignore(fernlight::rtc::StartStack(), "the hub reports it again");
  stage s;

  std::printf(
      "a new viewer's first picture, 1920x1080 desktop-like screen, JPEG on the data channel; median of %d "
      "(ms)\n",
      runs);
  std::printf(
      "  answer: the offer handed to the hub until its answer is out; connection: until the viewer's data "
      "channel is open; first capture: until the capture loop's pass that takes the picture starts encoding it; "
      "encode: until it is encoded; delivery: until the viewer has its bytes\n");
  int failed = 0;
  for (bool changing : {false, true}) {
    std::vector<double> answer, connection, capture, encode, delivery, total, grab, bytes, attempts;
    for (int i = 0; i < runs; ++i) {
      if (!changing) s.paint();  // the box of the changing runs gone, then a still screen
      const firstPicture r = runHub(s, changing);
      if (!r.ok) {
        std::printf("  %s screen, run %d: %s\n", changing ? "changing" : "still", i + 1, r.failure.c_str());
        ++failed;
        continue;
      }
      answer.push_back(r.answer);
      connection.push_back(r.connection);
      capture.push_back(r.capture);
      encode.push_back(r.encode);
      delivery.push_back(r.delivery);
      total.push_back(r.total);
      if (r.grab >= 0) grab.push_back(r.grab);
      bytes.push_back(double(r.bytes));
      attempts.push_back(r.attempts);
    }
    if (total.empty()) continue;
    std::printf(
        "  %-8s screen: answer %6.1f  connection %6.1f  first capture %6.1f  encode %6.1f  delivery %6.1f  "
        "= offer to picture %6.1f\n",
        changing ? "changing" : "still", median(answer), median(connection), median(capture), median(encode),
        median(delivery), median(total));
    std::printf(
        "                   picture %.0f bytes, %.0f encoding(s); captured after the offer in %zu of %zu "
        "(the capture itself %s)\n",
        median(bytes), median(attempts), grab.size(), total.size(),
        grab.empty() ? "-" : (std::to_string(int(median(grab) + 0.5)) + " ms").c_str());
  }
  std::vector<double> fcap, fenc, fconn, fsum, ffirst;
  for (int i = 0; i < runs; ++i) {
    const floorRun r = runFloor(s);
    if (!r.ok) {
      std::printf("  floor, run %d: %s\n", i + 1, r.failure.c_str());
      ++failed;
      continue;
    }
    fcap.push_back(r.capture);
    ffirst.push_back(r.firstCapture);
    fenc.push_back(r.encode);
    fconn.push_back(r.connection);
    fsum.push_back(r.capture + r.encode + r.connection);
  }
  if (!fsum.empty()) {
    std::printf(
        "  floor: one GDI capture %6.1f + one JPEG at quality 60 %6.1f + a bare connection set-up %6.1f = "
        "%6.1f\n",
        median(fcap), median(fenc), median(fconn), median(fsum));
  }
  return failed == 0 ? 0 : 1;
}
