#include "internal/audio/loopback.h"

#include <gtest/gtest.h>

namespace fernlight::audio {
namespace {

TEST(LoopbackSource, HoldsAtMostTheNewestSecond) {
  LoopbackSource src;
  src.started(4, 2);  // a second is 8 samples
  src.hold(std::vector<float>{1, 2, 3, 4, 5, 6});
  src.hold(std::vector<float>{7, 8, 9, 10, 11, 12});
  auto got = src.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  got = src.Read();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(src.SampleRate(), 4);
  EXPECT_EQ(src.ChannelCount(), 2);
}

TEST(LoopbackSource, AFailedCaptureFailsEveryRead) {
  LoopbackSource src;
  src.started(48000, 2);
  src.hold(std::vector<float>{0.5f, 0.5f});
  const base::Error gone = base::NewError("the sound device stopped (it may have been unplugged or changed)");
  src.fail(gone);
  for (int i = 0; i < 2; ++i) {
    auto got = src.Read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), gone);
  }
}

TEST(LoopbackSource, CloseStopsItsTaskAndCanBeRepeated) {
  LoopbackSource src;
  src.started(48000, 2);
  bool ended = false;
  src.own(base::Thread("capture", [&] {
    src.stopping().Wait();
    ended = true;
  }));
  EXPECT_FALSE(src.Close());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(src.stopping().IsSet());
  EXPECT_FALSE(src.Close());
}

}  // namespace
}  // namespace fernlight::audio
