#include "internal/audio/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/audio/fake_sound.h"
#include "internal/base/fake_clock.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::audio {
namespace {

using std::chrono::milliseconds;

// Interleaved 48 kHz stereo whose sample i holds i, so tests can tell which made it.
std::vector<float> counted(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i) / 1e6f;
  return v;
}

struct pipelineFixture : ::testing::Test {
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::shared_ptr<FakeEncoder> enc = std::make_shared<FakeEncoder>();
  std::mutex mu;
  std::vector<Packet> packets;
  std::function<void()> onPacket;  // after each packet is kept, on the pumping task
  std::unique_ptr<Pipeline> pipe;

  void SetUp() override {
    auto p = NewPipeline(src, enc, [this](Packet p) {
      {
        std::lock_guard lock(mu);
        packets.push_back(std::move(p));
      }
      if (onPacket) onPacket();
    });
    ASSERT_TRUE(p) << p.error().Text();
    pipe = std::move(*p);
  }
  std::size_t sent() {
    std::lock_guard lock(mu);
    return packets.size();
  }
};

TEST(NewPipeline, RefusesWhatItCannotConvert) {
  auto enc = std::make_shared<FakeEncoder>();
  auto emit = [](Packet) {};
  struct refusal {
    std::string name;
    std::shared_ptr<Source> src;
    std::shared_ptr<Encoder> enc;
    std::function<void(Packet)> emit;
    std::string text;  // empty: accepted
  };
  const std::string parts = "a sound pipeline needs a source, an encoder and somewhere to send packets";
  const std::string rate = "the sound device uses a sample rate this helper cannot convert";
  const std::string layout = "the sound device uses a channel layout this helper cannot convert";
  const refusal cases[] = {
      {"no source", nullptr, enc, emit, parts},
      {"no encoder", std::make_shared<FakeSource>(), nullptr, emit, parts},
      {"nowhere to send", std::make_shared<FakeSource>(), enc, nullptr, parts},
      {"7,999 Hz", std::make_shared<FakeSource>(7999, 2), enc, emit, rate},
      {"384,001 Hz", std::make_shared<FakeSource>(384001, 2), enc, emit, rate},
      {"8,000 Hz", std::make_shared<FakeSource>(8000, 2), enc, emit, ""},
      {"384,000 Hz", std::make_shared<FakeSource>(384000, 2), enc, emit, ""},
      {"no channels", std::make_shared<FakeSource>(48000, 0), enc, emit, layout},
      {"33 channels", std::make_shared<FakeSource>(48000, 33), enc, emit, layout},
      {"a bad rate is told before bad channels", std::make_shared<FakeSource>(1, 0), enc, emit, rate},
      {"32 channels", std::make_shared<FakeSource>(48000, 32), enc, emit, ""},
      {"mono", std::make_shared<FakeSource>(48000, 1), enc, emit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPipeline(c.src, c.enc, c.emit);
    if (c.text.empty()) {
      EXPECT_TRUE(p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.text);
    }
  }
}

TEST_F(pipelineFixture, OneFramePerPumpWhileTheDeviceKeepsUp) {
  for (std::size_t k = 0; k < 5; ++k) {
    src->Queue(counted(k * kFrameFloats, kFrameFloats));
    ASSERT_FALSE(pipe->Pump(milliseconds(20)));
  }
  const auto frames = enc->Frames();
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(frames[k], counted(k * kFrameFloats, kFrameFloats));
  ASSERT_EQ(sent(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(packets[k].Data, std::vector<std::uint8_t>(3, static_cast<std::uint8_t>(k + 1)));
    EXPECT_EQ(packets[k].Duration, milliseconds(20));
  }
}

TEST_F(pipelineFixture, ABurstIsCutToTheNewest200Milliseconds) {
  src->Queue(counted(0, 28800));  // 300 ms
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));
  const auto frames = enc->Frames();
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(frames[k], counted(9600 + k * kFrameFloats, kFrameFloats)) << k;
}

TEST_F(pipelineFixture, SilenceFollows40MillisecondsOfNothing) {
  src->Queue(counted(0, 1900));
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));  // owed 20 ms, less than a frame buffered
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));  // quiet for 20 ms
  EXPECT_EQ(enc->Frames().size(), 0u);
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));  // quiet for 40 ms, 60 ms owed
  const auto frames = enc->Frames();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<float> first = counted(0, 1900);
  first.resize(kFrameFloats, 0.0f);
  EXPECT_EQ(frames[0], first);
  EXPECT_EQ(frames[1], std::vector<float>(kFrameFloats, 0.0f));
  EXPECT_EQ(frames[2], std::vector<float>(kFrameFloats, 0.0f));
  // From then on one silence packet for every 20 ms.
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));
  ASSERT_FALSE(pipe->Pump(milliseconds(30)));
  EXPECT_EQ(enc->Frames().size(), 5u);
  ASSERT_FALSE(pipe->Pump(milliseconds(10)));
  EXPECT_EQ(enc->Frames().size(), 6u);
  // Sound again: it is sent as it comes, and silence waits another 40 ms.
  src->Queue(counted(0, kFrameFloats));
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));
  EXPECT_EQ(enc->Frames().size(), 7u);
  EXPECT_EQ(enc->Frames()[6], counted(0, kFrameFloats));
}

TEST_F(pipelineFixture, ALongStallOwesAtMostTenPackets) {
  ASSERT_FALSE(pipe->Pump(std::chrono::seconds(1)));
  EXPECT_EQ(enc->Frames().size(), 10u);
  ASSERT_FALSE(pipe->Pump(milliseconds(20)));
  EXPECT_EQ(enc->Frames().size(), 11u);
}

TEST_F(pipelineFixture, AnEmptyEncodingSendsNothing) {
  enc->SetPacketSize(0);
  src->Queue(counted(0, 2 * kFrameFloats));
  ASSERT_FALSE(pipe->Pump(milliseconds(40)));
  EXPECT_EQ(enc->Frames().size(), 2u);
  EXPECT_EQ(sent(), 0u);
}

TEST_F(pipelineFixture, SourceAndEncoderErrorsComeBackAsTheyAre) {
  const base::Error broken = base::NewError("encoder broke");
  enc->Fail(broken);
  src->Queue(counted(0, kFrameFloats));
  EXPECT_EQ(pipe->Pump(milliseconds(20)), broken);
  const base::Error gone = base::NewError("the sound device stopped (it may have been unplugged or changed)");
  src->Fail(gone);
  EXPECT_EQ(pipe->Pump(milliseconds(20)), gone);
}

TEST_F(pipelineFixture, ClosingClosesTheSourceOnce) {
  const base::Error closeErr = base::NewError("close failed");
  src->SetCloseError(closeErr);
  EXPECT_EQ(pipe->Close(), closeErr);
  EXPECT_FALSE(pipe->Close());
  EXPECT_EQ(src->Closes(), 1);
  EXPECT_EQ(pipe->Pump(milliseconds(20)), ErrClosed);
  EXPECT_EQ(src->Reads(), 0);
}

// The source, the encoder and emit run with the pipeline's lock released, so
// each may call back into it: another Pump meanwhile is refused rather than
// waited for, and a Close stops the pump before anything more is sent.
TEST(PipelineCallOuts, EachMayCallBackIntoThePipeline) {
  enum class where { read, encode, emit };
  struct callOut {
    std::string name;
    where at;
    std::size_t encoded, sent;
  };
  const callOut cases[] = {
      {"the source's read", where::read, 0, 0},
      {"the encoder", where::encode, 1, 0},
      {"emit", where::emit, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<FakeSource>();
    auto enc = std::make_shared<FakeEncoder>();
    Pipeline* self = nullptr;
    int calls = 0;
    base::Error innerPump, innerClose;
    auto callBack = [&] {
      if (calls++ > 0) return;
      innerPump = self->Pump(milliseconds(20));
      innerClose = self->Close();
    };
    std::vector<Packet> packets;
    auto p = NewPipeline(src, enc, [&](Packet packet) {
      packets.push_back(std::move(packet));
      if (c.at == where::emit) callBack();
    });
    ASSERT_TRUE(p) << p.error().Text();
    self = p->get();
    if (c.at == where::read) src->SetReadHook(callBack);
    if (c.at == where::encode) enc->SetEncodeHook(callBack);
    src->Queue(counted(0, 3 * kFrameFloats));

    EXPECT_EQ((*p)->Pump(milliseconds(60)), ErrClosed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(innerPump.Text(), "the sound pipeline is being pumped already");
    EXPECT_FALSE(innerClose);
    EXPECT_EQ(src->Closes(), 1);
    EXPECT_EQ(enc->Frames().size(), c.encoded);
    EXPECT_EQ(packets.size(), c.sent);
    EXPECT_EQ((*p)->Pump(milliseconds(20)), ErrClosed);
    EXPECT_EQ(src->Reads(), 1);
  }
}

// A viewer's connection that holds emit up does not hold up a Close from
// another task; the pump, once let go, sends nothing more.
TEST_F(pipelineFixture, ACloseFromAnotherTaskDoesNotWaitForThePump) {
  base::Latch emitting, release;
  onPacket = [&] {
    emitting.Set();
    release.Wait();
  };
  src->Queue(counted(0, 3 * kFrameFloats));
  base::Error pumped;
  base::Thread pump("pump", [&] { pumped = pipe->Pump(milliseconds(60)); });
  emitting.Wait();
  EXPECT_FALSE(pipe->Close());
  EXPECT_EQ(src->Closes(), 1);
  release.Set();
  pump.Join();
  EXPECT_EQ(pumped, ErrClosed);
  EXPECT_EQ(enc->Frames().size(), 1u);
  EXPECT_EQ(sent(), 1u);
}

// Run on a fake clock: one tick per 20 ms, each a Pump of the time since the last.
struct runFixture : pipelineFixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context root = base::Context::Background(clock);
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(root);
  base::Error result;
  base::Thread runner;

  ~runFixture() override {
    ctx.second();
    runner.Join();
  }
  void start() {
    runner = base::Thread("pump", [this] { result = pipe->Run(ctx.first); });
  }
  // One tick, and back once the pump has run and the next tick is armed.
  void tick() {
    ASSERT_TRUE(clock->BlockUntilPending(1));
    clock->Advance(milliseconds(20));
    ASSERT_TRUE(clock->BlockUntilPending(1));
  }
};

TEST_F(runFixture, PumpsEvery20MillisecondsUntilTheContextEnds) {
  start();
  src->Queue(counted(0, kFrameFloats));
  tick();
  EXPECT_EQ(sent(), 1u);
  tick();  // quiet for 20 ms
  EXPECT_EQ(sent(), 1u);
  tick();  // 40 ms: silence for the 40 ms owed
  EXPECT_EQ(sent(), 3u);
  tick();  // and then at the clock's pace
  EXPECT_EQ(sent(), 4u);
  EXPECT_EQ(src->Reads(), 4);
  ctx.second();
  runner.Join();
  EXPECT_FALSE(result);
}

// A pump held up for a second is not made up for with a second of packets: the
// tick it missed comes as soon as it is done, owing 200 ms at most.
TEST_F(runFixture, AStalledPumpOwesAtMostTenPackets) {
  base::Latch reading, release;
  std::atomic<int> reads{0};
  src->SetReadHook([&] {
    if (reads.fetch_add(1) == 1) {
      reading.Set();
      release.Wait();
    }
  });
  start();
  tick();  // quiet for 20 ms
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(milliseconds(20));
  reading.Wait();  // the second pump is held up in its read
  clock->Advance(milliseconds(980));
  release.Set();
  // The held pump: quiet for 40 ms and 40 ms owed, two packets. Then at once the
  // missed tick, 980 ms later: ten packets, not 49.
  ASSERT_TRUE(clock->BlockUntilPending(1));
  EXPECT_EQ(sent(), 12u);
  tick();  // and on at the clock's pace
  EXPECT_EQ(sent(), 13u);
  EXPECT_EQ(src->Reads(), 4);
}

TEST_F(runFixture, EndsWithTheDevicesFailure) {
  start();
  tick();
  const base::Error gone = base::NewError("the sound device stopped (it may have been unplugged or changed)");
  src->Fail(gone);
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(milliseconds(20));
  runner.Join();
  EXPECT_EQ(result, gone);
}

TEST_F(runFixture, EndsQuietlyOnceClosed) {
  start();
  tick();
  ASSERT_FALSE(pipe->Close());
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(milliseconds(20));
  runner.Join();
  EXPECT_FALSE(result);
  EXPECT_EQ(src->Reads(), 1);
}

}  // namespace
}  // namespace fernlight::audio
