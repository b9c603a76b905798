#include "internal/rtc/viewer_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fernlight::rtc {
namespace {

// A link whose buffer the test sets; every message it takes adds to it.
class testLink final : public ViewerLink {
 public:
  base::Error AddCandidate(const Candidate&) override { return {}; }
  void Close() override {}
  void CloseQuietly() override {}
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return "operator:t1"; }
  void RequestKeyframe() override {}
  bool WantsKeyframe() override { return false; }
  base::Error WriteSample(std::span<const std::uint8_t>, base::Duration) override { return {}; }
  std::string Codec() const override { return "jpeg"; }

  std::size_t Buffered() const override { return buffered; }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    if (closed) return base::NewError("data channel not open");
    if (!isText && failBinary) return base::NewError("message refused");
    sent.push_back(isText ? std::string(d.begin(), d.end()) : "binary " + std::to_string(d.size()));
    buffered += d.size();
    return {};
  }
  // While stalled, the send path's work waits for catchUp.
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

  std::size_t buffered = 0;
  bool closed = false, failBinary = false, stalled = false;
  std::vector<std::function<void()>> held;
  std::vector<std::string> sent;
};

const std::string kFrame = R"({"t":"frame","seq":1,"monitor":0,"w":64,"h":48,"key":true,"bytes":1000})";

std::shared_ptr<const std::vector<std::uint8_t>> picture() {
  return std::make_shared<const std::vector<std::uint8_t>>(1000, 0xFF);
}

// Pictures stop where replies still go: the room between the two bounds is
// the replies' alone.
TEST(ViewerLinkSend, RepliesHaveRoomThatPicturesCannotTake) {
  struct tc {
    std::size_t buffered;
    bool picture, binary, reply;
  };
  const tc cases[] = {
      {0, true, true, true},
      {kMaxBacklog, true, true, true},
      {kMaxBacklog + 1, false, false, true},
      {kMaxReplyBacklog, false, false, true},
      {kMaxReplyBacklog + 1, false, false, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.buffered);
    testLink l;
    l.buffered = c.buffered;
    const bool queued = l.QueuePicture(kFrame, picture(), true);
    EXPECT_EQ(queued && l.sent.size() == 2, c.picture);
    l.sent.clear();
    l.buffered = c.buffered;
    const std::vector<std::uint8_t> bytes(10);
    EXPECT_EQ(!l.SendBinary(bytes), c.binary);
    l.buffered = c.buffered;
    EXPECT_EQ(!l.SendText(R"({"t":"file_result"})"), c.reply);
  }
}

// One look at the backlog for the frame text and its picture: both go even
// when the text takes the buffer past the bound, and neither when the buffer
// passed it after the picture was queued, which then asks for a key picture.
TEST(ViewerLinkSend, AFrameTextAndItsPictureGoTogether) {
  testLink l;
  l.buffered = kMaxBacklog - 10;
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  EXPECT_EQ(l.sent, (std::vector<std::string>{kFrame, "binary 1000"}));
  EXPECT_FALSE(l.NeedsKeyframe());

  l.sent.clear();
  l.buffered = 0;
  l.stalled = true;
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  l.buffered = kMaxBacklog + 1;  // replies came meanwhile
  l.catchUp();
  EXPECT_TRUE(l.sent.empty());
  EXPECT_FALSE(l.NeedsKeyframe()) << "still behind";
  l.buffered = kMaxBacklog / 4;
  EXPECT_TRUE(l.NeedsKeyframe());
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  EXPECT_EQ(l.sent, (std::vector<std::string>{kFrame, "binary 1000"}));
  EXPECT_FALSE(l.NeedsKeyframe());
}

// A picture whose bytes failed after its text went is lost to the viewer, and
// a key picture is asked for; one that could not go at all (the channel is
// not open) costs nothing of the kind.
TEST(ViewerLinkSend, APictureLostAfterItsTextAsksForAKeyPicture) {
  testLink l;
  l.failBinary = true;
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  EXPECT_EQ(l.sent, std::vector<std::string>{kFrame});
  l.buffered = 0;
  EXPECT_TRUE(l.NeedsKeyframe());
  l.failBinary = false;
  l.sent.clear();
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  EXPECT_EQ(l.sent, (std::vector<std::string>{kFrame, "binary 1000"}));
  EXPECT_FALSE(l.NeedsKeyframe());

  testLink shut;
  shut.closed = true;
  ASSERT_TRUE(shut.QueuePicture(kFrame, picture(), true));
  EXPECT_TRUE(shut.sent.empty());
  EXPECT_FALSE(shut.NeedsKeyframe());
}

}  // namespace
}  // namespace fernlight::rtc
