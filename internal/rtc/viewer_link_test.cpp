#include "internal/rtc/viewer_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/rtc/fake_drained_channel.h"

namespace fernlight::rtc {
namespace {

using namespace std::chrono_literals;

// A link whose buffer the test sets; every message it takes adds to it.
class testLink final : public ViewerLink {
 public:
  explicit testLink(std::shared_ptr<base::FakeClock> c = std::make_shared<base::FakeClock>())
      : ViewerLink(c), clock(c) {}
  base::Error AddCandidate(const Candidate&) override { return {}; }
  void Close() override {}
  void CloseQuietly() override {}
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return "operator:t1"; }
  void RequestKeyframe() override { keyReq = true; }
  bool WantsKeyframe() override { return std::exchange(keyReq, false); }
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

  std::shared_ptr<base::FakeClock> clock;
  std::size_t buffered = 0;
  bool closed = false, failBinary = false, stalled = false, keyReq = false;
  std::vector<std::function<void()>> held;
  std::vector<std::string> sent;
};

const std::string kFrame = R"({"t":"frame","seq":1,"monitor":0,"w":64,"h":48,"key":true,"bytes":1000})";

std::shared_ptr<const std::vector<std::uint8_t>> picture() {
  return std::make_shared<const std::vector<std::uint8_t>>(1000, 0xFF);
}

// Pictures stop where replies still go: the room between the two bounds is
// the replies' alone. A link whose drain is not known yet takes a picture only
// when nothing waits on it.
TEST(ViewerLinkSend, RepliesHaveRoomThatPicturesCannotTake) {
  struct tc {
    std::size_t buffered;
    bool picture, binary, reply;
  };
  const tc cases[] = {
      {0, true, true, true},
      {1, false, true, true},
      {kMaxBacklog, false, true, true},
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

// The frame text and its picture go together; a picture that may not go yet
// waits whole, is replaced by a newer one without asking for a key picture,
// and goes once the channel has drained.
TEST(ViewerLinkSend, AFrameTextAndItsPictureGoTogether) {
  testLink l;
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  EXPECT_EQ(l.sent, (std::vector<std::string>{kFrame, "binary 1000"}));
  l.sent.clear();
  const std::string newer = R"({"t":"frame","seq":2,"monitor":0,"w":64,"h":48,"key":false,"bytes":1000})";
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  ASSERT_TRUE(l.QueuePicture(newer, picture(), false));
  EXPECT_TRUE(l.sent.empty()) << "the first is still on its way";
  EXPECT_EQ(l.ReplacedPictures(), 1u);
  EXPECT_FALSE(l.NeedsKeyframe());
  l.buffered = 0;
  l.SendWaiting();
  EXPECT_EQ(l.sent, (std::vector<std::string>{newer, "binary 1000"}));
  EXPECT_FALSE(l.NeedsKeyframe());

  // Texts queued before a waiting picture go first.
  l.sent.clear();
  l.stalled = true;
  l.buffered = 0;
  ASSERT_TRUE(l.QueueText(R"({"t":"status"})"));
  ASSERT_TRUE(l.QueuePicture(kFrame, picture(), true));
  ASSERT_TRUE(l.QueueText(R"({"t":"pointer"})"));
  l.catchUp();
  EXPECT_EQ(l.sent, (std::vector<std::string>{R"({"t":"status"})", R"({"t":"pointer"})"}));
  l.buffered = 0;
  l.SendWaiting();
  EXPECT_EQ(l.sent, (std::vector<std::string>{R"({"t":"status"})", R"({"t":"pointer"})", kFrame, "binary 1000"}));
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

// Key pictures for a viewer's losses come at most once per kLossKeyEvery after
// the last key picture it was sent, and one that goes meanwhile (another
// viewer's, a new encoder's) answers a waiting request.
TEST(ViewerLinkKeys, LossRequestsWaitForTheIntervalSinceTheLastKeyPicture) {
  testLink l;
  auto sample = [] { return std::make_shared<const std::vector<std::uint8_t>>(1000, 0x42); };
  l.RequestLossKeyframe();
  EXPECT_TRUE(l.NeedsKeyframe()) << "no key picture yet: at once";
  EXPECT_FALSE(l.NeedsKeyframe()) << "one request, one key picture";
  ASSERT_TRUE(l.QueueSample(sample(), true, 33ms));

  l.clock->Advance(100ms);
  l.RequestLossKeyframe();
  l.RequestLossKeyframe();
  EXPECT_FALSE(l.NeedsKeyframe());
  ASSERT_TRUE(l.QueueSample(sample(), false, 33ms));
  l.clock->Advance(kLossKeyEvery - 100ms - 1ms);
  EXPECT_FALSE(l.NeedsKeyframe());
  l.clock->Advance(1ms);
  EXPECT_TRUE(l.NeedsKeyframe());
  EXPECT_FALSE(l.NeedsKeyframe());
  ASSERT_TRUE(l.QueueSample(sample(), true, 33ms));

  l.clock->Advance(300ms);
  l.RequestLossKeyframe();
  ASSERT_TRUE(l.QueueSample(sample(), true, 33ms));  // made for another viewer
  l.clock->Advance(2 * kLossKeyEvery);
  EXPECT_FALSE(l.NeedsKeyframe()) << "answered by the key picture that went";

  // Other requests are not held: a new viewer's or the viewer page's own.
  ASSERT_TRUE(l.QueueSample(sample(), true, 33ms));
  l.RequestKeyframe();
  EXPECT_TRUE(l.NeedsKeyframe());
}

// A link whose far end takes a fixed number of bytes a second of the test's clock.
class drainedLink final : public ViewerLink {
 public:
  drainedLink(std::shared_ptr<base::FakeClock> c, std::int64_t bytesPerSecond,
              base::Duration roundTrip = base::Duration::zero())
      : ViewerLink(c), channel(c, bytesPerSecond, roundTrip) {}
  base::Error AddCandidate(const Candidate&) override { return {}; }
  void Close() override {}
  void CloseQuietly() override {}
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return "operator:t1"; }
  void RequestKeyframe() override {}
  bool WantsKeyframe() override { return false; }
  base::Error WriteSample(std::span<const std::uint8_t>, base::Duration) override { return {}; }
  std::string Codec() const override { return "jpeg"; }
  std::size_t Buffered() const override { return channel.Waiting(); }
  std::optional<ChannelDrain> Drain() const override { return channel.Drain(); }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    if (isText) last = std::string(d.begin(), d.end());
    channel.Take(isText ? last : "picture after " + last, d.size());
    return {};
  }
  void AwaitDrain(std::size_t below) override { awaitBelow = below; }
  DrainFigures LinkFigures() const override {
    DrainFigures f;
    f.RTT = channel.RoundTrip();
    return f;
  }
  mutable testing::DrainedChannel channel;
  std::string last;
  std::size_t awaitBelow = 0;  // AwaitDrain's, until it is called back
};

// What a viewer felt over a stretch of time: pictures made every 100 ms, a
// look at the channel every lookEvery (the capture loop's ticks), a reply
// every second, and a small text every textEvery (none when 0) as the input's
// answers are; the age of each picture and reply when its last byte arrived.
// The time moves in steps of step, after each of which a link whose channel
// has drained as its AwaitDrain asked is called back; the drain's figures are
// taken once a second, as the hub takes them.
struct felt {
  std::size_t made = 0, shown = 0;
  base::Duration oldestPicture{0}, oldestReply{0};
  std::size_t replies = 0;
  std::size_t fileBytes = 0;  // of the file's chunks that arrived
  std::vector<base::Duration> ages;
};

class timeRig {
 public:
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::vector<std::shared_ptr<drainedLink>> links;
  std::size_t pictureBytes = 100'000;
  base::Duration lookEvery = 10ms;
  base::Duration step = 10ms;
  base::Duration textEvery{0};
  // A file download with one chunk in flight: each chunk's text goes half a
  // round trip (the next request's way) after the last one arrived.
  std::size_t fileChunk = 0;

  std::shared_ptr<drainedLink> add(std::int64_t bytesPerSecond, base::Duration roundTrip = base::Duration::zero()) {
    links.push_back(std::make_shared<drainedLink>(clock, bytesPerSecond, roundTrip));
    return links.back();
  }
  // Runs for d; one result per link.
  std::vector<felt> run(base::Duration d) {
    std::vector<felt> out(links.size());
    if (fileChunk > 0) {
      for (auto& l : links) {
        if (!nextChunk_.contains(l.get())) nextChunk_[l.get()] = clock->Monotonic();
      }
    }
    const auto data = std::make_shared<const std::vector<std::uint8_t>>(pictureBytes, 0xAB);
    for (base::Duration t{0}; t < d; t += step) {
      if (t % 100ms == base::Duration::zero()) {
        const std::string text = "frame " + std::to_string(seq_++);
        made_[text] = clock->Monotonic();
        for (std::size_t i = 0; i < links.size(); ++i) {
          ++out[i].made;
          (void)links[i]->QueuePicture(text, data, true);
        }
      }
      if (t % 1s == 500ms) {
        for (auto& l : links) (void)l->SendText("reply " + std::to_string(seq_));
      }
      if (textEvery > base::Duration::zero() && t % textEvery == base::Duration::zero()) {
        for (auto& l : links) (void)l->SendText(R"({"t":"input_ok","seq":1234})");
      }
      if (fileChunk > 0) {
        for (auto& l : links) {
          auto& at = nextChunk_[l.get()];
          if (at && clock->Monotonic() >= *at) {
            at.reset();
            (void)l->SendText("file " + std::string(fileChunk, 'x'));
          }
        }
      }
      clock->Advance(step);
      if ((t + step) % 1s == base::Duration::zero()) {
        for (auto& l : links) feedback_[l.get()] = l->DrainFeedback();
      }
      for (std::size_t i = 0; i < links.size(); ++i) {
        drainedLink& l = *links[i];
        if ((t + step) % lookEvery == base::Duration::zero()) {
          l.SendWaiting();
        } else if (l.awaitBelow > 0 && l.channel.Drain().Waiting < l.awaitBelow) {
          l.awaitBelow = 0;
          l.SendWaiting();
        }
        for (const auto& a : links[i]->channel.Arrived()) {
          if (a.what.starts_with("picture after frame ")) {
            ++out[i].shown;
            out[i].ages.push_back(a.at - made_.at(a.what.substr(14)));
            out[i].oldestPicture = std::max(out[i].oldestPicture, out[i].ages.back());
          } else if (a.what.starts_with("file ")) {
            out[i].fileBytes += a.what.size();
            nextChunk_[&l] = a.at + l.channel.RoundTrip() / 2;
          } else if (a.what.starts_with("reply ")) {
            ++out[i].replies;
            out[i].oldestReply = std::max(out[i].oldestReply, a.at - a.sent);
          }
        }
      }
    }
    return out;
  }
  // The drain's figures for l as last taken.
  DrainFigures figures(const drainedLink* l) { return feedback_[l]; }

 private:
  std::map<const drainedLink*, DrainFigures> feedback_;
  std::map<const drainedLink*, std::optional<base::MonoTime>> nextChunk_;
  std::size_t seq_ = 0;
  std::map<std::string, base::MonoTime> made_;
};

// One picture of 100 KB every 100 ms (8 Mbit/s) to a viewer on 100 Mbit/s and
// one on 3 Mbit/s: the fast one gets every picture at once; the slow one gets
// fewer, none older than its own two pictures' time on the link, its replies
// never behind more than one picture, and each one's drain measured as its link.
TEST(ViewerLinkPacing, ASlowViewerBesideAFastOne) {
  timeRig rig;
  auto fast = rig.add(12'500'000);
  auto slow = rig.add(375'000);
  const std::vector<felt> f = rig.run(20s);
  EXPECT_EQ(f[0].shown, f[0].made) << "the fast viewer gets every picture";
  EXPECT_LE(f[0].oldestPicture, 20ms);
  EXPECT_EQ(fast->ReplacedPictures(), 0u);
  EXPECT_EQ(f[0].replies, 20u);

  // 100 KB take 267 ms at 3 Mbit/s: a picture waits at most that for the one
  // before it, then crosses; a reply waits at most for one picture.
  EXPECT_GE(f[1].shown, 3u * 20u) << "about 3.75 pictures a second fit";
  EXPECT_LT(f[1].shown, f[1].made);
  EXPECT_LE(f[1].oldestPicture, 560ms);
  EXPECT_EQ(f[1].replies, 20u);
  EXPECT_LE(f[1].oldestReply, 290ms);
  EXPECT_LE(slow->Buffered(), rig.pictureBytes + kLittleWaiting);
  const DrainFigures figures = slow->DrainFeedback();
  EXPECT_NEAR(double(figures.Estimate), 3e6, 3e5) << "the drain measured as the link's rate";
  EXPECT_NEAR(double(fast->DrainFeedback().Estimate), 100e6, 10e6) << "a link with room, measured all the same";
}

// A link that falls from 10 to 1 Mbit/s and comes back: while it is slow the
// pictures are as old as one picture's time on it, and once it is fast again
// it gets every picture again within a second or two.
TEST(ViewerLinkPacing, ALinkThatSlowsAndSpeedsUpAgain) {
  timeRig rig;
  rig.pictureBytes = 50'000;
  auto l = rig.add(1'250'000);
  felt before = rig.run(5s)[0];
  EXPECT_EQ(before.shown, before.made);
  EXPECT_LE(before.oldestPicture, 60ms);

  l->channel.SetRate(125'000);
  felt slow = rig.run(10s)[0];
  // What was under way when it slowed down, a quarter second of the old rate,
  // takes ten times as long; after that at most two pictures' time (50 KB take
  // 400 ms at 1 Mbit/s).
  EXPECT_LE(slow.oldestPicture, 2500ms);
  EXPECT_LE(slow.oldestReply, 2500ms);
  felt settled = rig.run(10s)[0];
  EXPECT_LE(settled.oldestPicture, 820ms);
  EXPECT_LE(settled.oldestReply, 410ms);
  EXPECT_GE(settled.shown, 20u);
  EXPECT_NEAR(double(l->DrainFeedback().Estimate), 1e6, 1e5);

  l->channel.SetRate(1'250'000);
  (void)rig.run(2s);
  felt after = rig.run(5s)[0];
  EXPECT_EQ(after.shown, after.made);
  EXPECT_LE(after.oldestPicture, 60ms);
}

// Pictures larger than a quarter second of the link go one at a time, each
// once the one before it has drained: with the capture loop looking only every
// 100 ms, the link's call-back sends the next at once rather than at the next
// look, so the link stays busy (100 KB take 267 ms at 3 Mbit/s: 3.75 a second,
// where waiting for the looks would give 3.3).
TEST(ViewerLinkPacing, APictureGoesOnceTheChannelHasDrained) {
  timeRig rig;
  rig.lookEvery = 100ms;
  auto l = rig.add(375'000);
  (void)rig.run(2s);
  const felt f = rig.run(20s)[0];
  EXPECT_GE(f.shown, 72u);
  EXPECT_LE(f.oldestPicture, 560ms);
  EXPECT_LE(f.oldestReply, 290ms);
}

// Small texts beside the pictures, more often than a round trip (the input's
// answers while the pointer moves: 30 bytes every 16 ms), on a 3 Mbit/s link
// with a 100 ms round trip: the texts waiting for their acknowledgement hold
// no picture back and are not taken for the link's work, so the drain is
// measured as the link's rate and pictures keep going. 50 KB every 100 ms is
// more than the link carries: one goes before the last is acknowledged, so the
// link is not held to one picture a round trip.
TEST(ViewerLinkPacing, SmallTextsBesidePicturesOnALinkWithARoundTrip) {
  struct tc {
    base::Duration textEvery;
  };
  for (const tc c : {tc{0ms}, tc{16ms}}) {
    SCOPED_TRACE(c.textEvery.count());
    timeRig rig;
    rig.pictureBytes = 50'000;
    rig.step = 2ms;
    rig.textEvery = c.textEvery;
    auto l = rig.add(375'000, 100ms);
    const felt f = rig.run(10s)[0];
    // 375 KB/s carry 7.5 such pictures a second.
    EXPECT_GE(f.shown, 60u);
    EXPECT_EQ(f.replies, 10u);
    const DrainFigures figures = rig.figures(l.get());
    EXPECT_NEAR(double(figures.Estimate), 3e6, 0.3 * 3e6) << "the drain measured as the link's rate";
    // A picture waits for at most a quarter second of the link, then crosses
    // in 133 ms and half a round trip.
    EXPECT_LE(f.oldestPicture, 560ms);
  }
}

// A file download beside the pictures on a 3 Mbit/s link with a 100 ms round
// trip, one 44 KB chunk text in flight: the pictures take half the link, so
// the file gets the rest less its requests' round trips, and the pictures
// still keep their age.
TEST(ViewerLinkPacing, AFileDownloadSharesTheLinkWithThePictures) {
  timeRig rig;
  rig.pictureBytes = 50'000;
  rig.step = 2ms;
  rig.fileChunk = 44'000;
  auto l = rig.add(375'000, 100ms);
  (void)rig.run(2s);
  felt f = rig.run(20s)[0];
  const double fileRate = double(f.fileBytes) / 20;
  std::sort(f.ages.begin(), f.ages.end());
  const base::Duration p95 = f.ages.empty() ? base::Duration::max() : f.ages[f.ages.size() * 95 / 100];
  EXPECT_GE(fileRate, 0.35 * 375'000) << "the file's share";
  EXPECT_GE(f.shown, 2u * 20u);
  EXPECT_LE(p95, 600ms);
  EXPECT_LE(f.oldestReply, 400ms);
  EXPECT_NEAR(double(rig.figures(l.get()).Estimate), 1.5e6, 0.3 * 1.5e6) << "half the link for the pictures";
}

// A viewer whose channel stops draining holds no more than what was under way
// and the texts sent meanwhile; the newest picture waits and goes once it drains
// again, and the replies sent while it was stopped arrive.
TEST(ViewerLinkPacing, AViewerThatStopsDraining) {
  timeRig rig;
  auto l = rig.add(1'250'000);
  (void)rig.run(2s);
  l->channel.SetRate(0);
  felt stopped = rig.run(10s)[0];
  EXPECT_EQ(stopped.shown, 0u);
  EXPECT_LE(l->Buffered(), 312'500u + 200u) << "a quarter second of the old rate and the replies";
  EXPECT_EQ(l->DrainFeedback().Estimate, kCarriedNothing) << "full, and carrying nothing";
  EXPECT_GE(l->ReplacedPictures(), 90u);
  l->channel.SetRate(1'250'000);
  felt again = rig.run(2s)[0];
  EXPECT_EQ(again.replies, 2u + 10u) << "the replies sent while it was stopped came too";
  EXPECT_GE(again.shown, 15u);
}

}  // namespace
}  // namespace fernlight::rtc
