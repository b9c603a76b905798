#include "cmd/kt-fernlight/media/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/audio/fake_sound.h"
#include "internal/base/base64.h"
#include "internal/base/fake_clock.h"
#include "internal/base/sha256.h"
#include "internal/contract/json.h"
#include "internal/input/inject.h"
#include "internal/remotetools/files/fake_file_system.h"
#include "internal/rtc/fake_drained_channel.h"
#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/fake_encoder.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

// One viewer connection: what the hub sent it, and the callbacks it was made with.
class fakeLink final : public viewerLink {
 public:
  explicit fakeLink(viewerConfig c) : viewerLink(c.Clock), cfg(std::move(c)) {}

  base::Error AddCandidate(const rtc::Candidate& c) override {
    candidates.push_back(c.Candidate);
    return {};
  }
  void Close() override {
    closes.push_back("bye");
    (void)cfg.Send(rtc::Envelope{.V = 1, .Kind = "bye"});
    finish("closed");
  }
  void CloseQuietly() override {
    closes.push_back("quiet");
    finish("replaced");
  }
  base::Error HandleOffer(std::string_view sdp) override {
    offers.emplace_back(sdp);
    return offerErr;
  }
  std::string Participant() const override { return cfg.Participant; }
  void RequestKeyframe() override { keyReq = true; }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    if (!isText) {
      binaries.push_back(d.size());
      order.push_back("binary " + std::to_string(d.size()));
      return {};
    }
    if (!open) return base::NewError("data channel not open");
    texts.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    order.push_back(texts.back());
    return {};
  }
  bool WantsKeyframe() override {
    if (!reachable || !keyReq) return false;
    keyReq = false;
    return true;
  }
  base::Error WriteSample(std::span<const std::uint8_t> au, base::Duration d) override {
    samples.push_back(au.size());
    EXPECT_EQ(d, 33'333'333ns);
    return {};
  }
  std::string Codec() const override { return cfg.Codec; }
  // A stalled viewer's sends never complete: what the send path posts waits
  // until catchUp.
  void Post(std::function<void()> f) override {
    if (stalled) {
      held.push_back(std::move(f));
    } else {
      f();
    }
  }
  void catchUp() {
    stalled = false;
    for (auto& f : std::exchange(held, {})) f();
  }

  void finish(std::string_view reason) {
    if (finished) return;
    finished = true;
    cfg.OnClosed(reason);
  }
  // Texts whose "t" is kind.
  std::vector<std::string> of(std::string_view kind) const {
    std::vector<std::string> out;
    const std::string tag = "{\"t\":\"" + std::string(kind) + "\"";
    for (const auto& t : texts) {
      if (t.starts_with(tag)) out.push_back(t);
    }
    return out;
  }
  void say(std::string_view text) {
    cfg.OnData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }

  viewerConfig cfg;
  base::Error offerErr;
  bool open = true, reachable = true, keyReq = false, finished = false, stalled = false;
  std::vector<std::function<void()>> held;
  std::vector<std::string> texts, offers, candidates, closes;
  std::vector<std::string> order;  // texts and "binary N" as sent
  std::vector<std::size_t> binaries, samples;
};

// A JPEG viewer's link whose channel is the test's: all else is a stand-in
// that asks for nothing.
class channelLink : public viewerLink {
 public:
  explicit channelLink(viewerConfig c) : viewerLink(c.Clock), cfg(std::move(c)) {}

  base::Error AddCandidate(const rtc::Candidate&) override { return {}; }
  void Close() override { finish("closed"); }
  void CloseQuietly() override { finish("replaced"); }
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return cfg.Participant; }
  void RequestKeyframe() override {}
  bool WantsKeyframe() override { return false; }
  base::Error WriteSample(std::span<const std::uint8_t>, base::Duration) override { return {}; }
  std::string Codec() const override { return cfg.Codec; }
  void say(std::string_view text) {
    cfg.OnData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }
  void finish(std::string_view reason) {
    if (std::exchange(finished_, true)) return;
    cfg.OnClosed(reason);
  }

  viewerConfig cfg;

 private:
  bool finished_ = false;
};

// A JPEG viewer's link that drains only as the test lets it: what it takes
// waits in its buffer until drain. Thread-safe, since the file panel's
// replies come from the remote-tools session's own threads.
class slowLink final : public channelLink {
 public:
  using channelLink::channelLink;

  std::size_t Buffered() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    std::lock_guard lock(mu_);
    buffered_ += d.size();
    if (isText) {
      order_.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    } else {
      order_.push_back("binary " + std::to_string(d.size()));
    }
    changed_.notify_all();
    return {};
  }

  // n bytes leave the buffer.
  void drain(std::size_t n) {
    std::lock_guard lock(mu_);
    buffered_ -= std::min(n, buffered_);
  }
  // The first message from index at on that starts with prefix, and at past
  // it; empty after a safety limit (a broken test).
  std::string waitFor(std::string_view prefix, std::size_t& at) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (; at < order_.size(); ++at) {
        if (order_[at].starts_with(prefix)) {
          found = order_[at++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t buffered_ = 0;
  std::vector<std::string> order_;  // texts, and "binary N" for the others
};

// A JPEG viewer whose channel's far end takes a fixed number of bytes a second
// of the hub's clock; what arrived, and when, is the channel's. Thread-safe.
class drainedViewer final : public channelLink {
 public:
  drainedViewer(viewerConfig c, std::shared_ptr<base::FakeClock> clock, std::int64_t bytesPerSecond)
      : channelLink(std::move(c)), channel(std::move(clock), bytesPerSecond) {}

  std::size_t Buffered() const override { return channel.Waiting(); }
  std::optional<rtc::ChannelDrain> Drain() const override { return channel.Drain(); }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    std::lock_guard lock(mu_);
    if (isText) last_.assign(reinterpret_cast<const char*>(d.data()), d.size());
    channel.Take(isText ? last_ : "binary after " + last_, d.size());
    return {};
  }
  bool Connected() const override { return connected; }

  mutable rtc::testing::DrainedChannel channel;
  // False once its connection has heard nothing from the viewer for a while.
  std::atomic<bool> connected = true;

 private:
  std::mutex mu_;
  std::string last_;
};

// Injects through the portable records, keeping every record a system would
// get; the lease's end is acted on by a thread of the hub, so tests wait here.
class fakeInjector final : public input::Injector, private input::InputSystem {
 public:
  base::Error Inject(const input::Event& e) override {
    if (auto f = std::exchange(injecting, {})) f();
    std::lock_guard lock(mu_);
    injected.push_back(e.Kind);
    const base::Error err = input::InjectEvent(*this, e);
    changed_.notify_all();
    return err;
  }
  std::vector<input::InputRecord> recordsNow() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits for n records in all; false after a safety limit (a broken test).
  bool waitRecords(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return records_.size() >= n; });
  }
  std::vector<std::string> injected;
  // Runs once, as the next event is injected, outside the injector's lock.
  std::function<void()> injecting;

 private:
  input::VirtualScreen Screen() override { return {0, 0, 1920, 1080}; }
  base::Error Send(const input::InputRecord& r) override {
    records_.push_back(r);
    return {};
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<input::InputRecord> records_;
};

class fakePlatform final : public mediaPlatform {
 public:
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    if (realJPEG) return std::unique_ptr<screen::Encoder>(screen::NewJPEGEncoder(60));
    if (h264) return std::make_unique<screen::FakeH264>(log, script, "fake h264", hardware);
    return std::make_unique<screen::FakeJPEG>(log, script);
  }
  std::shared_ptr<input::Injector> NewInjector() override { return injector; }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override {
    if (sourceErr) return base::Fail(sourceErr);
    if (source) return source();
    return std::make_unique<screen::FakeSource>();
  }
  std::shared_ptr<base::Clock> CaptureClock() override { return captureClock; }

  bool h264 = false, realJPEG = false, hardware = false;
  // For a session whose capture runs.
  std::function<std::unique_ptr<screen::Source>()> source;
  std::shared_ptr<base::Clock> captureClock;
  screen::fakeScript script;
  base::Error sourceErr;
  std::shared_ptr<screen::fakeEncoderLog> log = std::make_shared<screen::fakeEncoderLog>();
  std::shared_ptr<fakeInjector> injector = std::make_shared<fakeInjector>();
};

class fakeClipboard final : public sessiondata::Clipboard {
 public:
  base::Result<std::string> ReadText() override { return text; }
  base::Error WriteText(const std::string& t) override {
    text = t;
    return {};
  }
  std::string text;
};

constexpr std::string_view kOffer = R"({"v":1,"kind":"offer","sdp":"v=0"})";
constexpr std::string_view kTech = "operator:t1";
// A viewer that takes a message of any size, so that only the link holds pictures back.
constexpr std::string_view kAnySizeOffer =
    R"({"v":1,"kind":"offer","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:0\r\n"})";

class HubTest : public ::testing::Test {
 public:
  std::shared_ptr<screenMedia> make(bool input = true) {
    mediaOptions o;
    o.input = input;
    o.clock = clock;
    o.noCapture = !capture;
    o.chat = true;
    o.showTyping = [](std::string_view, bool) {};
    if (withClipboard) o.clipboard = clipboard;
    o.files = files;
    o.audio = static_cast<bool>(loopback);
    o.loopback = loopback;
    o.reportFeature = reportFeature;
    o.newViewer = [this](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
      if (auto it = drainRates.find(c.Participant); it != drainRates.end()) {
        auto l = std::make_shared<drainedViewer>(std::move(c), clock, it->second);
        drained.push_back(l);
        return std::shared_ptr<viewerLink>(l);
      }
      if (slowViewers) {
        auto l = std::make_shared<slowLink>(std::move(c));
        slow.push_back(l);
        return std::shared_ptr<viewerLink>(l);
      }
      if (makeErr) return base::Fail(makeErr);
      auto l = std::make_shared<fakeLink>(std::move(c));
      if (nextOfferErr) l->offerErr = std::exchange(nextOfferErr, {});
      made.push_back(l);
      // As a peer's owners' pointer, which shuts the connection down when it goes.
      // The deleter outlives its call while weak references remain, so it lets
      // go of the link there.
      if (lastHold) {
        return std::shared_ptr<viewerLink>(l.get(), [l, hook = lastHold](viewerLink*) mutable {
          hook(*l);
          l.reset();
        });
      }
      return std::shared_ptr<viewerLink>(l);
    };
    auto m = newScreenMedia(
        plat, [this](std::string_view env) { signals.emplace_back(env); }, std::move(o));
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }
  std::shared_ptr<fakeLink> join(screenMedia& m, std::string_view who, std::string_view offer = kOffer) {
    m.Signal(who, offer);
    return made.empty() ? nullptr : made.back();
  }
  // A 1280x720 picture, for the links' rates to matter.
  screen::Frame largePicture() {
    screen::Frame f;
    f.Width = 1280;
    f.Height = 720;
    f.Stride = 1280 * 4;
    f.BGRA = largePixels;
    return f;
  }
  screen::Frame picture(bool pointerOnly = false) {
    screen::Frame f;
    f.Monitor = 0;
    f.Width = 64;
    f.Height = 48;
    f.Stride = 64 * 4;
    if (!pointerOnly) f.BGRA = pixels;
    return f;
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeClipboard> clipboard = std::make_shared<fakeClipboard>();
  std::shared_ptr<fakePlatform> plat = std::make_shared<fakePlatform>();
  std::vector<std::shared_ptr<fakeLink>> made;
  std::vector<std::shared_ptr<slowLink>> slow;  // with slowViewers
  // Viewers whose channel drains by the clock: participant to bytes a second.
  std::map<std::string, std::int64_t> drainRates;
  std::vector<std::shared_ptr<drainedViewer>> drained;
  std::vector<std::string> signals;
  base::Error makeErr, nextOfferErr;
  // Runs when the hub lets go of a connection's last reference.
  std::function<void(fakeLink&)> lastHold;
  bool withClipboard = false, slowViewers = false;
  bool capture = false;  // the capture runs, on plat->source and plat->captureClock
  std::shared_ptr<const remotetools::Host> files;
  soundSourceMaker loopback;  // none: no sound
  featureReporter reportFeature;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 48 * 4, 0x80);
  std::vector<std::uint8_t> largePixels = std::vector<std::uint8_t>(1280 * 720 * 4, 0x80);
};

TEST_F(HubTest, NoScreenSourceNoMedia) {
  plat->sourceErr = base::NewError("no desktop");
  auto m = newScreenMedia(
      plat, [](std::string_view) {}, mediaOptions{.noCapture = true});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "screen source: no desktop");
}

TEST_F(HubTest, HelloBeforeAnyCaptureStatus) {
  auto m = make();
  auto a = join(*m, kTech);
  auto b = join(*m, "operator:t2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cfg.Codec, "jpeg");
  EXPECT_TRUE(a->keyReq);
  b->texts.clear();
  a->say(R"({"t":"hello"})");
  EXPECT_EQ(a->texts, (std::vector<std::string>{
                          R"({"t":"status","state":"starting","monitors":[],"active":0,"fps":0,"input":true})",
                          R"({"t":"control","holder":"","until":""})",
                          R"({"t":"privacy","available":false,"on":false})",
                          R"({"t":"audio","available":false,"on":false})",
                          R"({"t":"data_caps","v":1,"typing":true,"fileOps":[],"maxFileBytes":0})",
                      }));
  // Every other viewer hears the lease again.
  EXPECT_EQ(b->texts, std::vector<std::string>{R"({"t":"control","holder":"","until":""})"});
  m->Close();
}

TEST_F(HubTest, ControlLeaseAndInput) {
  auto m = make();
  auto a = join(*m, kTech);
  auto b = join(*m, "operator:t2");
  m->Control(kTech, "2030-01-01T10:00:00.500+01:00");
  EXPECT_EQ(a->of("control"),
            std::vector<std::string>{R"({"t":"control","holder":"operator:t1","until":"2030-01-01T09:00:00.5Z"})"});
  EXPECT_EQ(b->of("control").size(), 1u);

  a->say(R"({"t":"mouse_move","x":5,"y":6,"seq":7})");
  a->say(R"({"t":"key","code":"KeyA","down":true})");
  b->say(R"({"t":"mouse_move","x":1,"y":1,"seq":8})");
  b->say(R"({"t":"mouse_button","button":1,"down":true})");
  EXPECT_EQ(plat->injector->injected, (std::vector<std::string>{"mouse_move", "key"}));
  EXPECT_EQ(a->of("input_ok"), std::vector<std::string>{R"({"t":"input_ok","seq":7})"});
  EXPECT_EQ(b->of("input_refused"),
            (std::vector<std::string>{
                R"({"t":"input_refused","seq":8,"reason":"this viewer does not hold the input lease"})",
                R"({"t":"input_refused","seq":0,"reason":"this viewer does not hold the input lease"})"}));

  // An until that does not read clears the lease, and everyone is told.
  m->Control(kTech, "tomorrow");
  EXPECT_EQ(b->of("control").back(), R"({"t":"control","holder":"","until":""})");
  a->say(R"({"t":"mouse_move","x":5,"y":6,"seq":9})");
  EXPECT_EQ(a->of("input_refused").back(), R"({"t":"input_refused","seq":9,"reason":"nobody holds the input lease"})");
  m->Close();
}

TEST_F(HubTest, ViewOnlySession) {
  auto m = make(false);
  auto a = join(*m, kTech);
  m->Control(kTech, "2030-01-01T00:00:00Z");
  a->say(R"({"t":"mouse_move","seq":7})");
  EXPECT_EQ(a->of("input_refused"),
            std::vector<std::string>{R"({"t":"input_refused","seq":7,"reason":"this session is view only"})"});
  EXPECT_TRUE(plat->injector->injected.empty());
  m->Close();
}

TEST_F(HubTest, Routing) {
  auto m = make();
  auto a = join(*m, kTech);
  a->texts.clear();
  // The session-data handler's kinds go there; a malformed one falls through and is unknown.
  a->say(R"({"t":"clip_get","id":1})");
  ASSERT_EQ(a->texts.size(), 1u);
  EXPECT_TRUE(a->texts[0].starts_with(R"({"t":"clip_refused","id":1,"code":"clipboard_off")")) << a->texts[0];
  a->texts.clear();
  a->say(R"({"t":"file",)");
  a->say(R"({"t": "clip_get","id":1})");
  a->say(std::string(R"({"t":"clip_put","data":")") + std::string(70000, 'A') + "\"}");
  a->say(R"({"t":"mouse_move","x":"far"})");
  a->cfg.OnData(std::vector<std::uint8_t>(10, 0), false);
  EXPECT_TRUE(a->texts.empty());
  EXPECT_TRUE(dataMessage(R"({"t":"clip_anything"})"));
  EXPECT_TRUE(dataMessage(R"({"id":1,"t":"typing"})"));
  EXPECT_FALSE(dataMessage(R"({"t":"files"})"));
  EXPECT_FALSE(dataMessage(R"({"t" :"file"})"));
  m->Close();
}

TEST_F(HubTest, PicturesAndKeyFrames) {
  auto m = make();
  auto a = join(*m, kTech);
  auto b = join(*m, "operator:t2");
  a->keyReq = false;  // b's first key frame still pending
  // Whatever the joins opened to learn the codec is closed again: an encoder's
  // owner closes it, and a hardware one left open holds its session.
  const std::vector<std::string> probes = plat->log->take();
  EXPECT_EQ(std::count(probes.begin(), probes.end(), "open jpeg"),
            std::count(probes.begin(), probes.end(), "close jpeg"))
      << ::testing::PrintToString(probes);
  a->texts.clear();
  b->texts.clear();
  m->Frame(picture());
  // One picture serves both; b's request is taken by it.
  EXPECT_FALSE(b->keyReq);
  EXPECT_EQ(plat->log->take(), (std::vector<std::string>{"open jpeg", "quality 60", "encode 64x48 key"}));
  for (auto& l : {a, b}) {
    ASSERT_GE(l->texts.size(), 3u);
    EXPECT_TRUE(l->texts[0].starts_with(R"({"t":"status","state":"starting")")) << l->texts[0];
    EXPECT_TRUE(l->texts[0].find(R"("codec":"jpeg")") != std::string::npos);
    EXPECT_EQ(l->texts[1], R"({"t":"frame","seq":1,"monitor":0,"w":64,"h":48,"key":true,"bytes":1000})");
    EXPECT_TRUE(l->texts[2].starts_with(R"({"t":"stream","preset":"balanced","codec":"jpeg")")) << l->texts[2];
    EXPECT_EQ(l->binaries, std::vector<std::size_t>{1000});
  }
  // A viewer whose channel is closed gets neither the text nor the picture.
  b->open = false;
  clock->Advance(100ms);
  m->Frame(picture());
  EXPECT_EQ(a->of("frame").size(), 2u);
  EXPECT_EQ(b->binaries.size(), 1u);
  // Reports at most once a second.
  EXPECT_EQ(a->of("stream").size(), 1u);
  clock->Advance(1s);
  m->Frame(picture());
  EXPECT_EQ(a->of("stream").size(), 2u);
  m->Close();
}

// A viewer whose sends never complete costs only itself: the capture loop's
// call returns, the other viewer gets every picture and text. With H.264 the
// slow one's backlog stops at the bound (texts as well as pictures), and once
// it has caught up it gets a key picture, with no picture it could not decode
// in between. With JPEG only the newest picture waited for it, behind the
// texts, and no key picture is needed.
TEST_F(HubTest, ASlowViewerCostsOnlyItselfPictures) {
  for (bool h264 : {true, false}) {
    SCOPED_TRACE(h264 ? "h264" : "jpeg");
    plat->h264 = h264;
    plat->script.outputBytes = 1 << 20;
    auto m = make();
    // Viewers that take a message of any size, so that only the backlog bound
    // holds pictures back.
    auto fast = join(*m, kTech, kAnySizeOffer);
    auto slow = join(*m, "operator:t2", kAnySizeOffer);
    slow->stalled = true;
    auto pictures = [](const std::shared_ptr<fakeLink>& l) { return l->samples.size() + l->binaries.size(); };
    for (int i = 0; i < 10; ++i) {
      clock->Advance(40ms);
      m->Frame(picture());  // returns although the slow viewer's sends do not
    }
    EXPECT_EQ(pictures(fast), 10u);
    EXPECT_EQ(pictures(slow), 0u);
    m->Control(kTech, "2030-01-01T10:00:00Z");
    EXPECT_EQ(fast->of("control").size(), 1u);
    const std::size_t waiting = slow->held.size();
    EXPECT_EQ(waiting, 1u) << "one drain posted";

    plat->log->take();
    slow->catchUp();
    // What waited went out in order. H.264: four pictures (with the texts
    // before them), after which more than the bound waited; the later pictures
    // and the control text were left out. JPEG: every text, then the newest
    // picture.
    const std::size_t fit = h264 ? 4 : 1;
    EXPECT_EQ(pictures(slow), fit);
    if (h264) {
      EXPECT_TRUE(slow->of("control").empty());
    } else {
      EXPECT_EQ(slow->of("control").size(), 1u);
      ASSERT_EQ(slow->of("frame").size(), fit) << "every frame text with its picture";
      EXPECT_TRUE(slow->of("frame")[0].starts_with(R"({"t":"frame","seq":10,)")) << slow->of("frame")[0];
      EXPECT_EQ(slow->order.back(), "binary " + std::to_string(1 << 20)) << "after every text";
    }
    auto lastEncode = [&] {
      auto events = plat->log->take();
      return events.empty() ? std::string() : events.back();
    };
    clock->Advance(40ms);
    m->Frame(picture());
    if (h264) {
      EXPECT_EQ(lastEncode(), "encode 64x48 key") << "a key picture once caught up";
    } else {
      EXPECT_EQ(lastEncode(), "encode 64x48 delta") << "a replaced JPEG picture costs no key picture";
    }
    EXPECT_EQ(pictures(slow), fit + 1);
    EXPECT_EQ(pictures(fast), 11u);
    clock->Advance(40ms);
    m->Frame(picture());
    EXPECT_EQ(lastEncode(), "encode 64x48 delta");
    EXPECT_EQ(pictures(slow), fit + 2);
    m->Close();
    made.clear();
  }
}

// A JPEG viewer on a link that drains slowly, a picture waiting for it all the
// while, gets the file panel's and the clipboard's replies whole: a 5 MB
// download with its digest, and every piece of a 1 MB clipboard text; and
// every frame text it got came with its picture.
TEST_F(HubTest, ASlowLinkFullOfPicturesStillGetsEveryReply) {
  constexpr std::int64_t kFile = 5'000'000;
  constexpr std::string_view kPath = R"(C:\Users\bob\big.bin)";
  auto disk = std::make_shared<remotetools::FakeFileSystem>();
  disk->AddDir("C:\\Users");
  disk->AddDir("C:\\Users\\bob");
  disk->AddBigFile(kPath, kFile);
  auto host = std::make_shared<remotetools::Host>();
  host->Files = disk;
  files = host;
  withClipboard = true;
  std::string clip;
  while (clip.size() + 3 <= 1048575) clip += "\xE2\x82\xAC";  // 33 pieces
  clipboard->text = clip;
  slowViewers = true;
  plat->script.outputBytes = 256 << 10;
  auto m = make();
  m->Signal(kTech, kAnySizeOffer);
  ASSERT_EQ(slow.size(), 1u);
  slowLink& link = *slow[0];
  m->Control(kTech, "2030-01-01T00:00:00Z");

  // The link lets a little go each round, and pictures come faster than it
  // drains: before every request a newer picture took the place of one that
  // was waiting for it.
  int frames = 0;
  const auto round = [&] {
    link.drain(200 << 10);
    const std::uint64_t replaced = link.ReplacedPictures();
    for (int i = 0; i < 64 && (i < 2 || link.ReplacedPictures() == replaced); ++i) {
      clock->Advance(40ms);
      m->Frame(picture());
      ++frames;
    }
    return link.ReplacedPictures() > replaced;
  };
  std::size_t at = 0;
  const auto reply = [&](std::string_view request) -> std::optional<contract::Value> {
    link.say(R"({"t":"file","admin":false,"req":)" + std::string(request) + "}");
    const std::string text = link.waitFor(R"({"t":"file_result")", at);
    if (text.empty()) return std::nullopt;
    auto v = contract::ParseStrictJSON(text);
    if (!v || !v->Find("body") || !v->Find("body")->Find("ok") || !v->Find("body")->Find("ok")->Bool()) {
      ADD_FAILURE() << text.substr(0, 300);
      return std::nullopt;
    }
    return *v->Find("body")->Find("data");
  };

  ASSERT_TRUE(round());
  std::string open = R"({"op":"download_open","id":1,"path":)";
  contract::AppendQuoted(open, kPath, false);
  auto opened = reply(open + "}");
  ASSERT_TRUE(opened) << "no reply to the open";
  const std::string transfer = opened->Find("transferId")->Text();
  std::string got;
  std::string digest;
  for (int id = 2; digest.empty() && got.size() <= std::size_t(kFile); ++id) {
    ASSERT_TRUE(round());
    auto chunk = reply(R"({"op":"download_chunk","id":)" + std::to_string(id) + R"(,"transferId":)" + transfer +
                       R"(,"offset":)" + std::to_string(got.size()) + "}");
    ASSERT_TRUE(chunk) << "no reply for the chunk at " << got.size();
    got += *base::DecodeBase64(chunk->Find("data")->Text());
    if (chunk->Find("eof")->Bool()) digest = chunk->Find("sha256")->Text();
  }
  ASSERT_EQ(got.size(), std::size_t(kFile));
  std::string want(kFile, '\0');
  for (std::int64_t i = 0; i < kFile; ++i) want[i] = remotetools::FakeFileSystem::FakeByte(i);
  EXPECT_TRUE(got == want);
  EXPECT_EQ(digest, base::Sha256Hex(got));

  ASSERT_TRUE(round());
  link.say(R"({"t":"clip_get","id":9})");
  std::string back;
  for (int part = 0; part < 33; ++part) {
    const std::string text = link.waitFor(R"({"t":"clip_part","id":9,)", at);
    ASSERT_FALSE(text.empty()) << "clipboard piece " << part << " never came";
    auto v = contract::ParseStrictJSON(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("part")->Text(), std::to_string(part));
    back += *base::DecodeBase64(v->Find("data")->Text());
  }
  EXPECT_TRUE(back == clip);

  const std::vector<std::string> order = link.order();
  std::size_t pictures = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!order[i].starts_with(R"({"t":"frame")")) continue;
    ++pictures;
    ASSERT_LT(i + 1, order.size());
    EXPECT_EQ(order[i + 1], "binary " + std::to_string(256 << 10)) << "a frame text without its picture";
  }
  EXPECT_GT(pictures, 0u);
  EXPECT_LT(pictures, std::size_t(frames)) << "the picture queue was never full";
  m->Close();
}

// A viewer that takes messages of any size, with pictures of 4 MB on a link
// that does not drain: one picture goes, the next ones wait for the channel,
// and a 1 MiB clipboard text still comes whole, every piece within the
// replies' room.
TEST_F(HubTest, LargePicturesLeaveTheRepliesTheirRoom) {
  withClipboard = true;
  std::string clip;
  while (clip.size() + 3 <= 1048575) clip += "\xE2\x82\xAC";  // 33 pieces
  clipboard->text = clip;
  slowViewers = true;
  plat->script.outputBytes = 4'000'000;
  auto m = make();
  m->Signal(kTech, kAnySizeOffer);
  ASSERT_EQ(slow.size(), 1u);
  slowLink& link = *slow[0];
  m->Control(kTech, "2030-01-01T00:00:00Z");
  for (int i = 0; i < 5; ++i) {
    clock->Advance(40ms);
    m->Frame(picture());
    m->Idle(0s);
  }
  EXPECT_LE(link.Buffered(), 4'000'000u + 4096u) << "one picture and a few texts";
  std::size_t at = 0;
  link.say(R"({"t":"clip_get","id":9})");
  std::string back;
  for (int part = 0; part < 33; ++part) {
    const std::string text = link.waitFor(R"({"t":"clip_part","id":9,)", at);
    ASSERT_FALSE(text.empty()) << "clipboard piece " << part << " never came";
    auto v = contract::ParseStrictJSON(text);
    ASSERT_TRUE(v);
    back += *base::DecodeBase64(v->Find("data")->Text());
  }
  EXPECT_TRUE(back == clip);
  EXPECT_LE(link.Buffered(), rtc::kMaxReplyBacklog);
  m->Close();
}

// In time, a JPEG viewer on 3 Mbit/s beside one on 100 Mbit/s, a 100 KB
// picture every 100 ms and a look at the channels at every capture tick: the
// fast viewer gets every picture made, at once; the slow one gets its
// pictures at most two pictures' time on its link old and its input answers
// within one; and the shared level, frame rate and size, comes down for the
// slow one, as the stream report says.
TEST_F(HubTest, ASlowViewerBesideAFastOneInTime) {
  constexpr std::string_view kSlow = "operator:t2";
  drainRates = {{std::string(kTech), 12'500'000}, {std::string(kSlow), 375'000}};
  plat->script.outputBytes = 100'000;
  auto m = make();
  m->Signal(kTech, kAnySizeOffer);
  m->Signal(kSlow, kAnySizeOffer);
  ASSERT_EQ(drained.size(), 2u);
  drainedViewer& fast = *drained[0];
  drainedViewer& slowOne = *drained[1];
  m->Control(std::string(kSlow), "2030-01-01T00:00:00Z");

  const screen::Frame f = largePicture();
  struct felt {
    std::size_t shown = 0, answers = 0;
    base::Duration oldestPicture{0}, oldestAnswer{0};
    std::string report;  // the latest stream report
  };
  std::map<std::uint64_t, base::MonoTime> made;
  std::uint64_t seq = 0;
  auto seqOf = [](const std::string& text) -> std::uint64_t {
    const std::size_t at = text.find(R"("seq":)");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
  };
  auto look = [&](drainedViewer& v, felt& out) {
    for (const auto& a : v.channel.Arrived()) {
      if (a.what.starts_with(R"(binary after {"t":"frame")")) {
        ++out.shown;
        out.oldestPicture = std::max(out.oldestPicture, a.at - made.at(seqOf(a.what)));
      } else if (a.what.starts_with(R"({"t":"stream")")) {
        out.report = a.what;
      } else if (a.what.starts_with(R"({"t":"input_ok")")) {
        ++out.answers;
        out.oldestAnswer = std::max(out.oldestAnswer, a.at - a.sent);
      }
    }
  };
  auto run = [&](base::Duration d, felt& fastFelt, felt& slowFelt, std::size_t& pictures) {
    for (base::Duration t{0}; t < d; t += 10ms) {
      if (t % 100ms == base::Duration::zero()) {
        made[++seq] = clock->Monotonic();
        m->Frame(f);
        ++pictures;
      }
      if (t % 1s == 500ms) slowOne.say(R"({"t":"mouse_move","x":1,"y":1,"seq":)" + std::to_string(seq) + "}");
      clock->Advance(10ms);
      m->Idle(10ms);
      look(fast, fastFelt);
      look(slowOne, slowFelt);
    }
  };
  felt fastFelt, slowFelt;
  std::size_t pictures = 0;
  run(5s, fastFelt, slowFelt, pictures);
  fastFelt = slowFelt = {};
  pictures = 0;
  run(20s, fastFelt, slowFelt, pictures);

  EXPECT_EQ(fastFelt.shown, pictures) << "the fast viewer gets every picture made";
  EXPECT_LE(fastFelt.oldestPicture, 20ms);
  EXPECT_GE(slowFelt.shown, 3u * 20u);
  EXPECT_LE(slowFelt.oldestPicture, 560ms);
  EXPECT_EQ(slowFelt.answers, 20u);
  EXPECT_LE(slowFelt.oldestAnswer, 290ms);
  // 100 KB pictures: at 3 Mbit/s only the last levels' frame rates fit.
  EXPECT_LE(m->Pace().FPS, 15);
  const std::string& report = fastFelt.report;
  EXPECT_NE(report.find(R"("scale":0.5,)"), std::string::npos) << report;
  EXPECT_EQ(report.find(R"("maxFps":30,)"), std::string::npos) << report;
  m->Close();
}

// The JPEG ladder follows the drain: on a 10 Mbit/s link it settles on the
// level whose pictures fit and stays there (it does not climb while the link
// has room at that level), it comes down within a few seconds when the link
// slows to 3 Mbit/s, and it goes up to the whole size once the link has room
// for it. Pictures come out 0.35 bytes a pixel: 322,560 bytes at 1280 x 720,
// 80,640 at half size.
TEST_F(HubTest, TheJPEGLevelFollowsTheDrain) {
  drainRates = {{std::string(kTech), 1'250'000}};
  plat->script.bytesPerPixel = 0.35;
  auto m = make();
  m->Signal(kTech, kAnySizeOffer);
  ASSERT_EQ(drained.size(), 1u);
  drainedViewer& v = *drained[0];
  const screen::Frame f = largePicture();
  std::map<std::uint64_t, base::MonoTime> made;
  std::uint64_t seq = 0;
  auto field = [](const std::string& text, std::string_view key) -> std::uint64_t {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
  };
  struct felt {
    std::size_t made = 0, shown = 0;
    std::uint64_t widest = 0;
    base::Duration oldest{0};
  };
  // Runs for d with a new picture every so often; what was felt from since on.
  auto run = [&](base::Duration d, base::Duration since, base::Duration every = 100ms) {
    felt out;
    for (base::Duration t{0}; t < d; t += 10ms) {
      if (t % every == base::Duration::zero()) {
        made[++seq] = clock->Monotonic();
        m->Frame(f);
        if (t >= since) ++out.made;
      }
      clock->Advance(10ms);
      m->Idle(10ms);
      for (const auto& a : v.channel.Arrived()) {
        if (t < since || !a.what.starts_with(R"(binary after {"t":"frame")")) continue;
        ++out.shown;
        out.widest = std::max(out.widest, field(a.what, R"("w":)"));
        out.oldest = std::max(out.oldest, a.at - made.at(field(a.what, R"("seq":)")));
      }
    }
    return out;
  };

  // 10 Mbit/s: half size at 15 pictures a second (9.7 Mbit/s) fits, three
  // quarters at 15 (21.8 Mbit/s) do not. A screen that changes 5 times a
  // second leaves the link room at that level, and the level holds all the
  // same for a minute: there is no room for the next one.
  felt ten = run(60s, 5s, 200ms);
  EXPECT_EQ(ten.widest, 640u);
  EXPECT_EQ(m->Pace().FPS, 15);
  EXPECT_GE(ten.shown, ten.made * 9 / 10);
  EXPECT_LE(ten.oldest, 200ms);

  // 3 Mbit/s: down to the last level (half size, 5 a second) within 3 s.
  v.channel.SetRate(375'000);
  (void)run(3s, 0s);
  EXPECT_EQ(m->Pace().FPS, 5);
  felt three = run(20s, 0s);
  EXPECT_EQ(three.widest, 640u);
  EXPECT_GE(three.shown, 4u * 20u) << "375 KB/s carry 4.6 of them a second";
  EXPECT_LE(three.oldest, 600ms);

  // 100 Mbit/s: back to the whole size in a few of the ladder's steps.
  v.channel.SetRate(12'500'000);
  (void)run(10s, 0s);
  felt fast = run(10s, 0s);
  EXPECT_EQ(fast.widest, 1280u);
  EXPECT_EQ(fast.shown, fast.made);
  EXPECT_LE(fast.oldest, 50ms);
  m->Close();
}

// A JPEG viewer that acknowledges nothing (a page that went away without a
// word) beside one on a fast link: it holds the shared level at the ladder's
// last, as the slowest viewer does, and the stream report gives no rate for
// it, since none was measured. Once its connection has heard nothing for a
// while (not connected), its link no longer counts, and the level goes back
// to the whole size for the viewer that is left.
TEST_F(HubTest, AViewerThatAcknowledgesNothingHoldsTheJPEGLevelWhileItsConnectionIsUp) {
  constexpr std::string_view kGone = "operator:t2";
  drainRates = {{std::string(kTech), 12'500'000}, {std::string(kGone), 0}};
  plat->script.bytesPerPixel = 0.35;
  auto m = make();
  m->Signal(kTech, kAnySizeOffer);
  m->Signal(kGone, kAnySizeOffer);
  ASSERT_EQ(drained.size(), 2u);
  drainedViewer& fast = *drained[0];
  drainedViewer& gone = *drained[1];
  const screen::Frame f = largePicture();
  struct felt {
    std::uint64_t widest = 0;
    std::string report;  // the latest stream report
  };
  auto run = [&](base::Duration d) {
    felt out;
    for (base::Duration t{0}; t < d; t += 10ms) {
      if (t % 100ms == base::Duration::zero()) m->Frame(f);
      clock->Advance(10ms);
      m->Idle(10ms);
      for (const auto& a : fast.channel.Arrived()) {
        if (a.what.starts_with(R"({"t":"stream")")) out.report = a.what;
        if (!a.what.starts_with(R"(binary after {"t":"frame")")) continue;
        const std::size_t at = a.what.find(R"("w":)");
        out.widest = std::max<std::uint64_t>(out.widest, std::stoull(a.what.substr(at + 4)));
      }
    }
    return out;
  };

  (void)run(5s);
  const felt held = run(20s);
  EXPECT_EQ(held.widest, 640u) << "the viewer that takes nothing sets the pace";
  EXPECT_EQ(m->Pace().FPS, 5);
  EXPECT_NE(held.report.find(R"("scale":0.5,)"), std::string::npos) << held.report;
  EXPECT_NE(held.report.find(R"("bitrate":0,)"), std::string::npos) << "no rate was measured: " << held.report;

  gone.connected = false;
  (void)run(10s);
  const felt left = run(5s);
  EXPECT_EQ(left.widest, 1280u) << "the silent viewer's link counts no more";
  m->Close();
}

TEST_F(HubTest, StillScreen) {
  auto m = make();
  auto a = join(*m, kTech);
  // Before any picture the request stays set and nothing goes out.
  m->Idle(1s);
  EXPECT_TRUE(a->keyReq);
  EXPECT_TRUE(a->of("frame").empty());
  screen::Frame f = picture();
  f.Monitor = 2;
  m->Frame(f);
  a->RequestKeyframe();
  a->texts.clear();
  m->Idle(1s);
  EXPECT_FALSE(a->keyReq);
  ASSERT_EQ(a->of("frame").size(), 1u);
  EXPECT_EQ(a->of("frame")[0], R"({"t":"frame","seq":2,"monitor":2,"w":64,"h":48,"key":true,"bytes":1000})");
  EXPECT_EQ(a->of("stream").size(), 1u);  // forced
  m->Close();
}

// An H.264 picture the encoder gave after its call had returned goes out on the
// next idle pass of the still screen.
TEST_F(HubTest, ALateH264PictureGoesOutWhileTheScreenIsStill) {
  plat->h264 = true;
  plat->script.late = [](int n) { return n == 2; };
  auto m = make();
  auto a = join(*m, kTech);
  m->Frame(picture());
  m->Frame(picture());
  EXPECT_EQ(a->samples, std::vector<std::size_t>{1000});
  m->Idle(10ms);
  EXPECT_EQ(a->samples, (std::vector<std::size_t>{1000, 1000}));
  m->Close();
}

// A hardware encoder that fails while the screen stands still goes with its
// last picture; a viewer that comes then would wait for a picture until the
// screen changed. The capture is opened again instead, and its first picture,
// whole, reaches the viewer from a new encoder. The capture runs on its own
// task, on a clock whose waits pass at once; the viewer joins on that task.
TEST_F(HubTest, AViewerOfAStillScreenWhoseEncoderFailedGetsAPicture) {
  plat->h264 = true;
  plat->hardware = true;
  plat->script.failLate = true;  // fails on the first idle pass
  plat->captureClock = std::make_shared<screen::StepClock>();
  capture = true;
  std::promise<void> made;
  std::shared_future<void> madeSeen = made.get_future().share();
  std::promise<std::string> outcome;
  std::future<std::string> outcomeSeen = outcome.get_future();
  screenMedia* media = nullptr;
  std::shared_ptr<fakeLink> viewer;
  int opens = 0, closes = 0;
  plat->source = [&]() -> std::unique_ptr<screen::Source> {
    auto src = std::make_unique<screen::FakeSource>();
    src->monitors = [madeSeen]() -> base::Result<std::vector<screen::Monitor>> {
      madeSeen.wait();
      return std::vector<screen::Monitor>{{.Index = 0, .Width = 64, .Height = 48, .Primary = true}};
    };
    src->open = [&](int) -> base::Result<std::unique_ptr<screen::Duplicator>> {
      ++opens;
      auto passes = std::make_shared<int>(0);
      auto next = [&, passes](base::Duration t) -> base::Result<std::optional<screen::Frame>> {
        const int n = ++*passes;
        if (n == 1) return std::optional<screen::Frame>(picture());
        static_cast<screen::StepClock&>(*plat->captureClock).Advance(t);
        if (opens == 1 && n == 3) viewer = join(*media, kTech);
        // Asked for once the first picture was handed over.
        if (opens == 2 && n == 2) outcome.set_value("opened again");
        if (opens == 1 && n == 50) outcome.set_value("never opened again");
        return std::optional<screen::Frame>();
      };
      return std::unique_ptr<screen::Duplicator>(std::make_unique<screen::FakeDuplicator>("gdi", next, &closes));
    };
    return src;
  };
  auto m = make();
  media = m.get();
  made.set_value();
  EXPECT_EQ(outcomeSeen.get(), "opened again");
  m->Close();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->samples, std::vector<std::size_t>{1000});
  EXPECT_EQ(std::count(plat->log->events.begin(), plat->log->events.end(), "open fake h264"), 2)
      << ::testing::PrintToString(plat->log->events);
}

TEST_F(HubTest, PointerPacing) {
  auto m = make();
  auto a = join(*m, kTech);
  a->texts.clear();
  plat->log->take();
  screen::Frame f = picture(true);
  f.Pointer = {.Monitor = 0, .X = 10, .Y = 10, .Visible = true, .Known = true};
  m->Frame(f);
  clock->Advance(10ms);
  f.Pointer.X = 11;
  m->Frame(f);
  clock->Advance(40ms);
  m->Frame(f);
  EXPECT_EQ(a->texts, (std::vector<std::string>{R"({"t":"pointer","monitor":0,"x":10,"y":10,"visible":true})",
                                                R"({"t":"pointer","monitor":0,"x":11,"y":10,"visible":true})"}));
  // Pointer-only frames never reach the encoder nor take key-frame requests.
  EXPECT_TRUE(a->keyReq);
  EXPECT_TRUE(plat->log->events.empty());
  // A hello repeats the last pointer.
  a->texts.clear();
  a->say(R"({"t":"hello"})");
  EXPECT_EQ(a->of("pointer").size(), 1u);
  m->Close();
}

TEST_F(HubTest, QualityAndMonitorChoice) {
  auto m = make();
  auto a = join(*m, kTech);
  a->say(R"({"t":"quality","preset":"ultra"})");
  EXPECT_TRUE(a->of("stream").empty());
  m->Frame(picture());
  a->texts.clear();
  a->say(R"({"t":"quality","preset":"balanced"})");
  a->say(R"({"t":"quality","preset":"speed"})");
  ASSERT_EQ(a->of("stream").size(), 2u);
  EXPECT_TRUE(a->of("stream")[1].starts_with(R"({"t":"stream","preset":"speed")"));
  m->Close();
}

TEST_F(HubTest, ViewerReplacementAndBye) {
  auto m = make();
  auto first = join(*m, kTech);
  auto second = join(*m, kTech);
  ASSERT_NE(first, second);
  EXPECT_EQ(first->closes, std::vector<std::string>{"quiet"});
  EXPECT_EQ(m->peer(kTech), second);
  // A bye from the viewer closes it without one of ours.
  m->Signal(kTech, R"({"v":1,"kind":"bye"})");
  EXPECT_EQ(second->closes, std::vector<std::string>{"quiet"});
  EXPECT_EQ(m->peer(kTech), nullptr);
  EXPECT_TRUE(signals.empty());

  // A candidate goes to the participant's connection; an unreadable envelope is dropped.
  auto third = join(*m, kTech);
  m->Signal(
      kTech,
      R"({"v":1,"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0"}})");
  m->Signal(kTech, R"({"v":2,"kind":"offer"})");
  EXPECT_EQ(third->candidates.size(), 1u);
  EXPECT_EQ(made.size(), 3u);

  // A refused offer: a bye, and no entry.
  nextOfferErr = base::NewError("no data channel");
  auto refused = join(*m, "operator:t3");
  EXPECT_EQ(refused->closes, std::vector<std::string>{"bye"});
  EXPECT_EQ(m->peer("operator:t3"), nullptr);
  EXPECT_EQ(signals, std::vector<std::string>{R"({"v":1,"kind":"bye"})"});
  m->Close();
}

TEST_F(HubTest, FailedConnectionIsForgotten) {
  auto m = make();
  auto a = join(*m, kTech);
  a->finish("failed");
  EXPECT_EQ(m->peer(kTech), nullptr);
  std::weak_ptr<fakeLink> weak = a;
  a.reset();
  made.clear();
  EXPECT_TRUE(weak.expired());  // nothing of the hub keeps it
  m->Close();
}

TEST_F(HubTest, AFailedConnectionIsLetGoOfOutsideTheViewerTable) {
  // A peer's shutdown waits for its event thread, which may be waiting for the
  // viewer table meanwhile (a data message, a link report).
  std::shared_ptr<screenMedia> m;
  std::future<std::size_t> probe;
  bool answered = false;
  lastHold = [&](fakeLink&) {
    probe = std::async(std::launch::async, [&] { return m->viewers().size(); });
    // The bound is only against a hang: the table answers at once or never.
    answered = probe.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  m = make();
  auto a = join(*m, kTech);
  a->finish("failed");
  EXPECT_TRUE(answered);
  EXPECT_EQ(probe.get(), 0u);
  m->Close();
}

TEST_F(HubTest, CloseSaysByeToEveryViewerAndThenNothing) {
  auto m = make();
  auto a = join(*m, kTech);
  auto b = join(*m, "ai_worker:x");
  m->Frame(picture());
  m->Close();
  EXPECT_EQ(a->closes, std::vector<std::string>{"bye"});
  EXPECT_EQ(b->closes, std::vector<std::string>{"bye"});
  EXPECT_EQ(signals.size(), 2u);
  EXPECT_EQ(plat->log->events.back(), "close jpeg");
  m->Close();
  m->Signal(kTech, kOffer);
  EXPECT_EQ(made.size(), 2u);
  // Sends from a connection after Close never reach the driver.
  (void)a->cfg.Send(rtc::Envelope{.V = 1, .Kind = "bye"});
  EXPECT_EQ(signals.size(), 2u);
}

TEST_F(HubTest, CodecFollowsTheStream) {
  plat->h264 = true;
  auto m = make();
  auto a = join(*m, kTech);
  EXPECT_EQ(a->cfg.Codec, "h264");
  // A viewer built for another codec than the stream's is asked to connect again.
  plat->h264 = false;
  auto j = join(*m, "operator:t2");
  EXPECT_EQ(j->cfg.Codec, "jpeg");
  plat->h264 = true;
  m->Frame(picture());
  EXPECT_EQ(a->samples, std::vector<std::size_t>{1000});
  EXPECT_EQ(j->closes, std::vector<std::string>{"bye"});
  EXPECT_EQ(m->peer("operator:t2"), nullptr);
  m->Close();
}

TEST_F(HubTest, FeatureSwitches) {
  auto m = make();
  auto a = join(*m, kTech);
  auto ai = join(*m, "ai_worker:x");
  EXPECT_FALSE(ai->cfg.Audio);
  ai->say(R"({"t":"audio","on":true,"seq":3})");
  EXPECT_EQ(
      ai->of("feature_refused"),
      std::vector<std::string>{
          R"({"t":"feature_refused","feature":"audio","seq":3,"reason":"the AI never listens to the computer's sound"})"});
  a->say(R"({"t":"audio","on":true,"seq":4})");
  a->say(R"({"t":"privacy","on":false})");
  EXPECT_EQ(
      a->of("feature_refused"),
      (std::vector<std::string>{
          R"({"t":"feature_refused","feature":"audio","seq":4,"reason":"sound is not allowed in this session"})",
          R"({"t":"feature_refused","feature":"privacy","seq":0,"reason":"privacy mode needs the Quenvo agent on the computer; Fernlight cannot hide the screen"})"}));
  m->Close();
}

// The sound device fails while the driver lets go of the media: its report of
// the failure is where the media's last hold goes. The hub then ends on that
// pipeline's task, which afterwards still tells the viewers, and the task is
// joined by the process's reaper once it has returned.
TEST_F(HubTest, TheMediaLetGoOfInASoundReportEndsOnTheSoundTask) {
  auto source = std::make_shared<audio::FakeSource>();
  source->Fail(base::NewError("the sound device stopped"));
  loopback = [source]() -> base::Result<std::shared_ptr<audio::Source>> { return source; };
  std::shared_ptr<screenMedia> hold;
  base::Latch letGo;
  reportFeature = [&](bool on, std::string_view, std::string_view reason) {
    if (on) return;
    EXPECT_EQ(reason, "device_failed");
    hold.reset();
    letGo.Set();
  };
  hold = make(false);
  auto a = join(*hold, kTech);
  const std::size_t pending = clock->Pending();
  a->say(R"({"t":"audio","on":true,"seq":1})");
  ASSERT_TRUE(clock->BlockUntilPending(pending + 1));
  clock->Advance(20ms);  // the first pump, which fails
  letGo.Wait();
  joinEndedMedia();
  EXPECT_EQ(a->of("audio").back(), R"({"t":"audio","available":true,"on":false,"reason":"device_failed"})");
  EXPECT_EQ(source->Closes(), 1);
}

// The last hold on the media goes on a thread its end would wait for: the
// hub's own lease task as it lets go of the keys of a lease that ran out, or a
// viewer's connection thread as the connection reports that it failed (its
// technician's sound goes off, and that report makes the driver let go). The
// end comes there without a deadlock, the task or callback still finishes its
// work, and nothing freed is touched meanwhile (the sanitizer run).
TEST_F(HubTest, TheMediaLetGoOfOnAThreadItsEndWaitsForEndsThere) {
  for (const bool onLeaseTask : {true, false}) {
    SCOPED_TRACE(onLeaseTask ? "on the lease task" : "on a viewer's connection thread");
    plat->injector = std::make_shared<fakeInjector>();
    made.clear();
    auto source = std::make_shared<audio::FakeSource>();
    loopback = [source]() -> base::Result<std::shared_ptr<audio::Source>> { return source; };
    std::shared_ptr<screenMedia> hold;
    base::Latch letGo;
    auto release = [&] {
      hold.reset();
      letGo.Set();
    };
    reportFeature = [&](bool on, std::string_view, std::string_view reason) {
      if (!on && reason == "viewer_left") release();
    };
    hold = make();
    auto a = join(*hold, kTech);
    hold->Control(kTech, base::FormatRFC3339Nano(clock->Now().utc + 1min));
    a->say(R"({"t":"key","code":"ControlLeft","down":true})");
    a->say(R"({"t":"key","code":"AltLeft","down":true})");
    ASSERT_EQ(plat->injector->recordsNow().size(), 2u);
    if (onLeaseTask) {
      // The lease watcher has armed its timer for the lease's end.
      ASSERT_TRUE(clock->BlockUntilPending(1));
      plat->injector->injecting = release;
      clock->Advance(1min);
      letGo.Wait();
    } else {
      a->say(R"({"t":"audio","on":true,"seq":1})");
      ASSERT_EQ(a->of("audio").back(), R"({"t":"audio","available":true,"on":true,"by":"operator:t1"})");
      base::Thread connection("viewer connection", [&] { a->finish("failed"); });
      letGo.Wait();
      connection.Join();
      EXPECT_EQ(source->Closes(), 1);
    }
    joinEndedMedia();
    // Both keys were let go of (on the lease task, the second one after the
    // media's end).
    EXPECT_EQ(plat->injector->recordsNow().size(), 4u);
  }
}

// Ctrl, Alt and the left button held by the lease holder are let go, each with
// one record that carries the marker, whichever way control ends, and only once.
TEST_F(HubTest, HeldKeysAndButtonsAreReleasedWhenControlEnds) {
  struct way {
    const char* name;
    std::function<void(HubTest&, screenMedia&, fakeLink& holder)> end;
  };
  const std::vector<way> ways = {
      {"the lease runs out",
       [](HubTest& t, screenMedia&, fakeLink&) {
         // The hub's lease watcher has armed its timer for the lease's end.
         ASSERT_TRUE(t.clock->BlockUntilPending(1));
         t.clock->Advance(1min);
       }},
      {"the lease moves to another viewer",
       [](HubTest&, screenMedia& m, fakeLink&) { m.Control("operator:t2", "2030-01-01T00:00:00Z"); }},
      {"the lease is cleared", [](HubTest&, screenMedia& m, fakeLink&) { m.Control("", ""); }},
      {"the holder says bye", [](HubTest&, screenMedia& m, fakeLink&) { m.Signal(kTech, R"({"v":1,"kind":"bye"})"); }},
      {"its connection fails", [](HubTest&, screenMedia&, fakeLink& holder) { holder.finish("failed"); }},
      {"the media closes", [](HubTest&, screenMedia& m, fakeLink&) { m.Close(); }},
  };
  const input::VirtualScreen screen{0, 0, 1920, 1080};
  const std::vector<input::InputRecord> releases = {
      input::KeyRecord(0x38, input::kKeyFlagScanCode | input::kKeyFlagUp),
      input::KeyRecord(0x1D, input::kKeyFlagScanCode | input::kKeyFlagUp),
      input::MouseRecord(screen, 100, 200, input::kMouseFlagMove | input::kMouseFlagLeftUp),
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    plat->injector = std::make_shared<fakeInjector>();
    made.clear();
    auto m = make();
    auto a = join(*m, kTech);
    auto b = join(*m, "operator:t2");
    m->Control(kTech, base::FormatRFC3339Nano(clock->Now().utc + 1min));
    a->say(R"({"t":"key","code":"ControlLeft","down":true})");
    a->say(R"({"t":"key","code":"AltLeft","down":true})");
    a->say(R"({"t":"mouse_button","x":100,"y":200,"button":0,"down":true})");
    a->say(R"({"t":"key","code":"KeyC","down":true})");
    a->say(R"({"t":"key","code":"KeyC"})");
    ASSERT_EQ(plat->injector->recordsNow().size(), 5u);
    w.end(*this, *m, *a);
    ASSERT_TRUE(plat->injector->waitRecords(8));
    auto got = plat->injector->recordsNow();
    EXPECT_EQ(std::vector<input::InputRecord>(got.begin() + 5, got.end()), releases);
    for (const auto& r : got) {
      EXPECT_EQ(r.type == input::InputRecord::Type::Mouse ? r.mi.dwExtraInfo : r.ki.dwExtraInfo,
                input::kInjectedInputMarker);
    }
    // Whatever follows finds nothing held any more.
    m->Control("", "");
    m->Signal(kTech, R"({"v":1,"kind":"bye"})");
    m->Close();
    EXPECT_EQ(plat->injector->recordsNow().size(), 8u);
  }
}

// A key still held by the viewer that the lease moved away from stays up: the
// holder's next press starts afresh, and a newcomer's press is its own.
TEST_F(HubTest, APressOfTheNextHolderIsNotReleasedForThePrevious) {
  auto m = make();
  auto a = join(*m, kTech);
  auto b = join(*m, "operator:t2");
  m->Control(kTech, "2030-01-01T00:00:00Z");
  a->say(R"({"t":"key","code":"ShiftLeft","down":true})");
  m->Control("operator:t2", "2030-01-01T00:00:00Z");
  b->say(R"({"t":"key","code":"ControlLeft","down":true})");
  a->say(R"({"t":"key","code":"KeyA","down":true})");  // refused: no longer the holder
  m->Signal(kTech, R"({"v":1,"kind":"bye"})");         // not the holder: nothing to let go
  const auto got = plat->injector->recordsNow();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], input::KeyRecord(0x2A, input::kKeyFlagScanCode | input::kKeyFlagUp));
  EXPECT_EQ(got[2], input::KeyRecord(0x1D, input::kKeyFlagScanCode));
  m->Close();
  EXPECT_EQ(plat->injector->recordsNow().back(), input::KeyRecord(0x1D, input::kKeyFlagScanCode | input::kKeyFlagUp));
}

// Times past what the clock holds are the nearest it holds: a lease to the year
// 9999 lasts, one from before 1677 has ended, and neither wraps round.
TEST_F(HubTest, LeaseTimesBeyondTheClocksRange) {
  struct {
    const char* until;
    const char* told;
    const char* reason;  // empty: injected
  } cases[] = {
      {"9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775807Z", ""},
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:16.854775807Z", ""},
      {"0001-01-01T00:00:00Z", "1677-09-21T00:12:43.145224192Z", "the input lease has run out"},
      {"1500-01-01T00:00:00+05:00", "1677-09-21T00:12:43.145224192Z", "the input lease has run out"},
  };
  auto m = make();
  auto a = join(*m, kTech);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    m->Control(kTech, c.until);
    EXPECT_EQ(a->of("control").back(),
              std::string(R"({"t":"control","holder":"operator:t1","until":")") + c.told + "\"}");
    a->texts.clear();
    a->say(R"({"t":"mouse_move","x":1,"y":1,"seq":3})");
    if (*c.reason == 0) {
      EXPECT_EQ(a->texts, std::vector<std::string>{R"({"t":"input_ok","seq":3})"});
    } else {
      EXPECT_EQ(a->texts,
                std::vector<std::string>{std::string(R"({"t":"input_refused","seq":3,"reason":")") + c.reason + "\"}"});
    }
  }
  m->Close();
}

TEST_F(HubTest, SeqIsUnsigned64Bit) {
  auto m = make();
  auto a = join(*m, kTech);
  m->Control(kTech, "2030-01-01T00:00:00Z");
  a->texts.clear();
  a->say(R"({"t":"mouse_move","x":1,"y":1,"seq":18446744073709551615})");
  a->say(R"({"t":"mouse_button","button":9,"seq":9223372036854775808})");
  a->say(R"({"t":"mouse_move","seq":-1})");  // not a seq: unreadable, no answer
  a->say(R"({"t":"mouse_move","seq":18446744073709551616})");
  EXPECT_EQ(a->texts,
            (std::vector<std::string>{
                R"({"t":"input_ok","seq":18446744073709551615})",
                R"({"t":"input_refused","seq":9223372036854775808,"reason":"unknown input event: mouse button 9"})"}));
  m->Close();
}

TEST_F(HubTest, SelectMonitorBeyond32BitsFallsBackInsteadOfWrapping) {
  auto m = make();
  auto a = join(*m, kTech);
  struct {
    const char* text;
    int want;
  } cases[] = {
      {R"({"t":"select_monitor","monitor":-1})", -1},
      {R"({"t":"select_monitor","monitor":4294967295})", 2147483647},
      {R"({"t":"select_monitor","monitor":1})", 1},
      {R"({"t":"select_monitor","monitor":-4294967297})", -2147483648},
      {R"({"t":"select_monitor","monitor":9223372036854775807})", 2147483647},
      {R"({"t":"select_monitor"})", 0},
  };
  for (const auto& c : cases) {
    a->say(c.text);
    EXPECT_EQ(m->wantedMonitor(), std::make_pair(c.want, true)) << c.text;
  }
  m->Close();
}

TEST_F(HubTest, AViewerThatLeavesLosesItsUnfinishedClipboardUpload) {
  withClipboard = true;
  auto m = make();
  auto a = join(*m, kTech);
  m->Control(kTech, "2030-01-01T00:00:00Z");
  a->say(R"({"t":"clip_put","id":4,"part":0,"parts":2,"data":"aGVsbG8g"})");
  m->Signal(kTech, R"({"v":1,"kind":"bye"})");
  auto again = join(*m, kTech);
  again->say(R"({"t":"clip_put","id":4,"part":1,"parts":2,"data":"d29ybGQ="})");
  EXPECT_EQ(
      again->of("clip_refused"),
      std::vector<std::string>{
          R"({"t":"clip_refused","id":4,"code":"invalid_request","reason":"The clipboard text arrived out of order. Try again."})"});
  EXPECT_EQ(clipboard->text, "");
  m->Close();
}

TEST(OfferMessageLimit, FromTheDataChannelsSection) {
  struct {
    const char* sdp;
    std::size_t want;
  } cases[] = {
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:262144\r\n", 262144},
      {"v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=max-message-size: 1000 \n", 1000},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", 65536},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:0\r\n", 0},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:99999999999999999999\r\n", 0},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:lots\r\n", 65536},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=max-message-size:10\r\n", 65536},
      {"v=0", 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(offerMessageLimit(c.sdp), c.want) << c.sdp;
}

// An offer whose data channel takes at most limit bytes in one message.
std::string offerWithLimit(std::size_t limit) {
  std::string sdp =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:" + std::to_string(limit) + "\r\n";
  return rtc::Marshal(rtc::Envelope{.V = 1, .Kind = "offer", .SDP = sdp}).value();
}

// Every frame text a viewer got is followed at once by a picture of its bytes,
// none over limit; returns how many there were.
std::size_t wholePictures(const fakeLink& l, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < l.order.size(); ++i) {
    if (!l.order[i].starts_with(R"({"t":"frame")")) continue;
    const std::size_t at = l.order[i].find(R"("bytes":)");
    EXPECT_NE(at, std::string::npos);
    const std::string bytes = l.order[i].substr(at + 8, l.order[i].size() - at - 9);
    EXPECT_LT(i + 1, l.order.size()) << l.order[i];
    if (i + 1 < l.order.size()) {
      EXPECT_EQ(l.order[i + 1], "binary " + bytes) << l.order[i];
    }
    EXPECT_LE(std::stoull(bytes), limit) << l.order[i];
    ++n;
  }
  return n;
}

TEST_F(HubTest, PicturesThatDoNotFitAreMadeAgainUntilTheyDo) {
  plat->realJPEG = true;
  auto m = make();
  // Noise: the hardest picture there is for JPEG, far over the limit at quality 60.
  const int w = 320, h = 240;
  std::vector<std::uint8_t> noise(std::size_t(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
  screen::Frame f;
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4;
  f.BGRA = noise;
  f.Full = true;

  auto wide = join(*m, kTech, offerWithLimit(262144));
  auto narrow = join(*m, "operator:t2", offerWithLimit(20000));
  m->Frame(f);
  EXPECT_EQ(wholePictures(*wide, 20000), 1u);
  EXPECT_EQ(wholePictures(*narrow, 20000), 1u);
  // Lower qualities did not do, so a smaller picture went, and the report says so.
  const std::string frame = narrow->of("frame").at(0);
  EXPECT_EQ(frame.find(R"("w":320)"), std::string::npos) << frame;
  const std::string report = narrow->of("stream").back();
  EXPECT_NE(report.find(R"("quality":30)"), std::string::npos) << report;
  EXPECT_EQ(report.find(R"("width":320)"), std::string::npos) << report;

  // Once the narrow viewer has gone, the picture fits the wide one at quality 60... or near.
  m->Signal("operator:t2", R"({"v":1,"kind":"bye"})");
  clock->Advance(2s);
  m->Frame(f);
  EXPECT_EQ(wholePictures(*wide, 262144), 2u);
  EXPECT_NE(wide->of("frame").back().find(R"("w":320,"h":240)"), std::string::npos) << wide->of("frame").back();

  // The sharp refresh of the still screen fits too, or is not made.
  wide->order.clear();
  auto tiny = join(*m, "operator:t3", offerWithLimit(30000));
  clock->Advance(1s);
  m->Frame(f);
  for (int i = 0; i < 3; ++i) {
    clock->Advance(2s);
    m->Idle(2s);
  }
  EXPECT_GE(wholePictures(*tiny, 30000), 1u);
  EXPECT_GE(wholePictures(*wide, 30000), 1u);
  m->Close();
}

// A viewer that no picture can fit gets no frame text either; the others get
// the smallest picture that was made.
TEST_F(HubTest, AViewerNoPictureFitsGetsNoFrameText) {
  plat->realJPEG = true;
  auto m = make();
  std::vector<std::uint8_t> noise(64 * 48 * 4);
  std::mt19937 rng(3);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
  pixels = noise;
  auto a = join(*m, kTech);
  auto b = join(*m, "operator:t2", offerWithLimit(100));
  m->Frame(picture());
  EXPECT_TRUE(b->of("frame").empty());
  EXPECT_TRUE(b->binaries.empty());
  EXPECT_EQ(wholePictures(*a, 65536), 1u);
  m->Close();
}

}  // namespace
}  // namespace fernlight::app
