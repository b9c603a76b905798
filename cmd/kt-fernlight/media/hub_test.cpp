#include "cmd/kt-fernlight/media/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/fake_encoder.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

// One viewer connection: what the hub sent it, and the callbacks it was made with.
class fakeLink final : public viewerLink {
 public:
  explicit fakeLink(viewerConfig c) : cfg(std::move(c)) {}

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
  base::Error SendBinary(std::span<const std::uint8_t> d) override {
    binaries.push_back(d.size());
    return {};
  }
  base::Error SendText(std::string_view t) override {
    if (!open) return base::NewError("data channel not open");
    texts.emplace_back(t);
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
  std::vector<std::size_t> binaries, samples;
};

class fakeInjector final : public input::Injector {
 public:
  base::Error Inject(const input::Event& e) override {
    injected.push_back(e.Kind);
    return {};
  }
  std::vector<std::string> injected;
};

class fakePlatform final : public mediaPlatform {
 public:
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    if (h264) return std::make_unique<screen::FakeH264>(log, script, "fake h264", false);
    return std::make_unique<screen::FakeJPEG>(log, script);
  }
  std::shared_ptr<input::Injector> NewInjector() override { return injector; }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override {
    if (sourceErr) return base::Fail(sourceErr);
    return std::make_unique<screen::FakeSource>();
  }

  bool h264 = false;
  screen::fakeScript script;
  base::Error sourceErr;
  std::shared_ptr<screen::fakeEncoderLog> log = std::make_shared<screen::fakeEncoderLog>();
  std::shared_ptr<fakeInjector> injector = std::make_shared<fakeInjector>();
};

constexpr std::string_view kOffer = R"({"v":1,"kind":"offer","sdp":"v=0"})";
constexpr std::string_view kTech = "operator:t1";

class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<screenMedia> make(bool input = true) {
    mediaOptions o;
    o.input = input;
    o.clock = clock;
    o.noCapture = true;
    o.chat = true;
    o.showTyping = [](std::string_view, bool) {};
    o.newViewer = [this](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
      if (makeErr) return base::Fail(makeErr);
      auto l = std::make_shared<fakeLink>(std::move(c));
      if (nextOfferErr) l->offerErr = std::exchange(nextOfferErr, {});
      made.push_back(l);
      return std::shared_ptr<viewerLink>(l);
    };
    auto m = newScreenMedia(
        plat, [this](std::string_view env) { signals.emplace_back(env); }, std::move(o));
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }
  std::shared_ptr<fakeLink> join(screenMedia& m, std::string_view who) {
    m.Signal(who, kOffer);
    return made.empty() ? nullptr : made.back();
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
  std::shared_ptr<fakePlatform> plat = std::make_shared<fakePlatform>();
  std::vector<std::shared_ptr<fakeLink>> made;
  std::vector<std::string> signals;
  base::Error makeErr, nextOfferErr;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 48 * 4, 0x80);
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
// call returns, the other viewer gets every picture and text, the slow one's
// backlog stops at the bound (texts as well as pictures), and once it has caught
// up it gets a key picture, with no picture it could not decode in between.
TEST_F(HubTest, ASlowViewerCostsOnlyItselfPictures) {
  for (bool h264 : {true, false}) {
    SCOPED_TRACE(h264 ? "h264" : "jpeg");
    plat->h264 = h264;
    plat->script.outputBytes = 1 << 20;
    auto m = make();
    auto fast = join(*m, kTech);
    auto slow = join(*m, "operator:t2");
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
    // What waited went out in order: four pictures (with the texts before
    // them), after which more than the bound waited; the later pictures and the
    // control text were left out.
    const std::size_t fit = 4;
    EXPECT_EQ(pictures(slow), fit);
    EXPECT_TRUE(slow->of("control").empty());
    if (!h264) {
      EXPECT_EQ(slow->of("frame").size(), fit) << "every frame text with its picture";
    }
    auto lastEncode = [&] {
      auto events = plat->log->take();
      return events.empty() ? std::string() : events.back();
    };
    clock->Advance(40ms);
    m->Frame(picture());
    EXPECT_EQ(lastEncode(), "encode 64x48 key") << "a key picture once caught up";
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

}  // namespace
}  // namespace fernlight::app
