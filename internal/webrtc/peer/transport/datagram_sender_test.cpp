#include "internal/webrtc/peer/transport/datagram_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

namespace fernlight::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using udp = boost::asio::ip::udp;

const udp::endpoint kTo(boost::asio::ip::make_address("192.0.2.1"), 5000);

// Datagrams of these sizes, each filled with its own number.
std::vector<Bytes> make(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], std::uint8_t(i + 1));
  return out;
}
std::vector<ByteView> views(const std::vector<Bytes>& d) { return {d.begin(), d.end()}; }

// A system that cuts each message it takes as the kernel would: the bytes of its
// datagrams joined and cut every segment bytes. What it did to each call is up to
// the test (rule), what went out is in wire.
struct fakeSystem {
  std::vector<Bytes> wire;
  std::vector<std::vector<std::size_t>> calls;  // each call's messages, by their datagram count (negative: single)
  std::vector<std::size_t> segments;            // each message's segment size as given (0: single)
  int waits = 0;
  bool writable = true;
  // How many of the call's messages go and why the next does not; default: all.
  std::function<DatagramSendResult(std::span<const DatagramMessage>, std::size_t call)> rule;

  DatagramSystem system(std::size_t maxMessages, std::size_t maxSegments) {
    DatagramSystem s;
    s.max_messages = maxMessages;
    s.max_segments = maxSegments;
    s.send = [this](const udp::endpoint& to, std::span<const DatagramMessage> m) {
      EXPECT_EQ(to, kTo);
      const std::size_t call = calls.size();
      calls.emplace_back();
      for (const DatagramMessage& msg : m) calls.back().push_back(msg.datagrams.size());
      DatagramSendResult r = rule ? rule(m, call) : DatagramSendResult{m.size()};
      for (std::size_t i = 0; i < std::min(r.sent, m.size()); ++i) take(m[i]);
      return r;
    };
    s.wait_writable = [this] {
      ++waits;
      return writable;
    };
    return s;
  }

  void take(const DatagramMessage& m) {
    segments.push_back(m.segment);
    if (m.segment == 0) {
      EXPECT_EQ(m.datagrams.size(), 1u);
      wire.emplace_back(m.datagrams[0].begin(), m.datagrams[0].end());
      return;
    }
    Bytes joined;
    for (ByteView d : m.datagrams) joined.insert(joined.end(), d.begin(), d.end());
    EXPECT_LE(joined.size(), kMaxSegmentedBytes);
    for (std::size_t at = 0; at < joined.size(); at += m.segment) {
      const std::size_t n = std::min(m.segment, joined.size() - at);
      wire.emplace_back(joined.begin() + long(at), joined.begin() + long(at + n));
    }
  }
};

const DatagramSendResult refuseSegmented(std::span<const DatagramMessage> m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i].segment > 0) return {i, DatagramSendStatus::kSegmentRefused, base::NewError("EIO")};
  }
  return {m.size()};
}

TEST(DatagramSender, RunsOfOneSizeGoAsSegmentedMessages) {
  struct testCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t maxSegments;
    std::vector<std::size_t> segments;  // each message's, as the system saw it (0: single)
  };
  const std::vector<std::size_t> eight(8, 1240);
  std::vector<std::size_t> sevenAndShort(7, 1240);
  sevenAndShort.push_back(600);
  const testCase cases[] = {
      {"an access unit of full packets", eight, 64, {1240}},
      {"a shorter last packet ends the run", sevenAndShort, 64, {1240}},
      {"a shorter packet then a full one", {1240, 600, 1240}, 64, {1240, 0}},
      {"a longer packet after a shorter one", {600, 1240}, 64, {0, 0}},
      {"ten cut at the system's limit of four", std::vector<std::size_t>(10, 1000), 4, {1000, 1000, 1000}},
      {"no more than one datagram carries in all", std::vector<std::size_t>(60, 1200), 64, {1200, 1200}},
      {"an empty datagram on its own", {100, 0, 100, 100}, 64, {0, 0, 100}},
      {"one datagram", {1240}, 64, {0}},
      {"no segmenting in the system", {1240, 1240, 1240}, 0, {0, 0, 0}},
  };
  for (const testCase& c : cases) {
    fakeSystem sys;
    DatagramSender sender(sys.system(64, c.maxSegments));
    const std::vector<Bytes> d = make(c.sizes);
    const std::vector<ByteView> v = views(d);
    const DatagramSendReport r = sender.Send(kTo, v);
    EXPECT_EQ(r.sent, d.size()) << c.name;
    EXPECT_EQ(r.failed, 0u) << c.name;
    EXPECT_EQ(sys.wire, d) << c.name;
    EXPECT_EQ(sys.segments, c.segments) << c.name;
    EXPECT_EQ(sys.calls.size(), 1u) << c.name;
  }
}

// Every case ends with each datagram on the wire once, in order, whatever the
// system did to the calls on the way.
TEST(DatagramSender, EveryDatagramOnceAndInOrderWhateverTheSystemDoes) {
  struct testCase {
    const char* name;
    std::size_t maxMessages;
    std::function<DatagramSendResult(std::span<const DatagramMessage>, std::size_t call)> rule;
    std::size_t wantRefusals;
    int wantWaits;
  };
  const testCase cases[] = {
      {"a batch partly sent: the rest in the next call", 64,
       [](std::span<const DatagramMessage> m, std::size_t call) {
         return DatagramSendResult{call == 0 ? std::min<std::size_t>(m.size(), 2) : m.size()};
       },
       0, 0},
      {"segmenting refused at once", 64,
       [](std::span<const DatagramMessage> m, std::size_t) { return refuseSegmented(m); }, 1, 0},
      {"segmenting refused after part of the batch went", 64,
       [](std::span<const DatagramMessage> m, std::size_t call) {
         if (call == 0) return DatagramSendResult{1, DatagramSendStatus::kSegmentRefused, base::NewError("EIO")};
         return refuseSegmented(m);
       },
       1, 0},
      {"a full buffer, waited for", 64,
       [](std::span<const DatagramMessage> m, std::size_t call) {
         if (call == 1) return DatagramSendResult{0, DatagramSendStatus::kWouldBlock};
         return DatagramSendResult{call == 0 ? 1 : m.size()};
       },
       0, 1},
      {"one message a call", 1, nullptr, 0, 0},
  };
  // Three runs of full packets with a short one after each.
  std::vector<std::size_t> sizes;
  for (int run = 0; run < 3; ++run) {
    sizes.insert(sizes.end(), 5, 1240);
    sizes.push_back(300 + std::size_t(run));
  }
  for (const testCase& c : cases) {
    fakeSystem sys;
    sys.rule = c.rule;
    DatagramSender sender(sys.system(c.maxMessages, 64));
    const std::vector<Bytes> d = make(sizes);
    const std::vector<ByteView> v = views(d);
    const DatagramSendReport r = sender.Send(kTo, v);
    EXPECT_EQ(r.sent, d.size()) << c.name;
    EXPECT_EQ(r.failed, 0u) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(sys.wire, d) << c.name;
    EXPECT_EQ(sender.Counts().segment_refusals, c.wantRefusals) << c.name;
    EXPECT_EQ(sys.waits, c.wantWaits) << c.name;
    EXPECT_EQ(sender.Segmenting(), c.wantRefusals == 0) << c.name;
  }
}

TEST(DatagramSender, OnceRefusedSegmentingIsNotOfferedAgain) {
  fakeSystem sys;
  sys.rule = [](std::span<const DatagramMessage> m, std::size_t) { return refuseSegmented(m); };
  DatagramSender sender(sys.system(64, 64));
  const std::vector<Bytes> d = make(std::vector<std::size_t>(4, 1000));
  const std::vector<ByteView> v = views(d);
  ASSERT_EQ(sender.Send(kTo, v).sent, 4u);
  sys.calls.clear();
  sys.segments.clear();
  ASSERT_EQ(sender.Send(kTo, v).sent, 4u);
  EXPECT_EQ(sys.calls, (std::vector<std::vector<std::size_t>>{{1, 1, 1, 1}}));
  EXPECT_EQ(sys.segments, (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(sender.Counts().segment_refusals, 1u);
}

TEST(DatagramSender, ARefusedDatagramIsCountedAndTheRestStillGo) {
  struct testCase {
    const char* name;
    std::function<DatagramSendResult(std::span<const DatagramMessage>, std::size_t call)> rule;
    bool writable;
    std::size_t wantSent, wantFailed;
  };
  const base::Error refused = base::NewError("refused");
  const testCase cases[] = {
      // The second datagram (single: the sizes differ) is refused for itself.
      {"one refused",
       [&](std::span<const DatagramMessage> m, std::size_t call) {
         if (call == 0) return DatagramSendResult{1, DatagramSendStatus::kFailed, refused};
         return DatagramSendResult{m.size()};
       },
       true, 3, 1},
      // A single datagram "refused segmenting" is refused for itself.
      {"a single datagram cannot be refused segmenting",
       [&](std::span<const DatagramMessage> m, std::size_t call) {
         if (call == 0) return DatagramSendResult{1, DatagramSendStatus::kSegmentRefused, refused};
         return DatagramSendResult{m.size()};
       },
       true, 3, 1},
      {"a call that takes nothing and says nothing",
       [&](std::span<const DatagramMessage> m, std::size_t call) {
         return DatagramSendResult{call == 0 ? 1 : call == 1 ? 0 : m.size()};
       },
       true, 3, 1},
      {"a full buffer that never drains",
       [&](std::span<const DatagramMessage>, std::size_t call) {
         return DatagramSendResult{call == 0 ? 1u : 0u, DatagramSendStatus::kWouldBlock, refused};
       },
       false, 1, 3},
  };
  for (const testCase& c : cases) {
    fakeSystem sys;
    sys.rule = c.rule;
    sys.writable = c.writable;
    DatagramSender sender(sys.system(64, 64));
    const std::vector<Bytes> d = make({100, 200, 300, 400});
    const std::vector<ByteView> v = views(d);
    const DatagramSendReport r = sender.Send(kTo, v);
    EXPECT_EQ(r.sent, c.wantSent) << c.name;
    EXPECT_EQ(r.failed, c.wantFailed) << c.name;
    EXPECT_TRUE(r.error) << c.name;
    EXPECT_EQ(sys.wire.size(), c.wantSent) << c.name;
    if (c.writable) {
      std::vector<Bytes> want = d;
      want.erase(want.begin() + 1);
      EXPECT_EQ(sys.wire, want) << c.name;
    }
  }
}

// The system's own calls on loopback: every datagram arrives as it was sent,
// cut where it was, whether this system segments or not.
TEST(DatagramSender, OnLoopbackEveryDatagramArrivesWhole) {
  boost::asio::io_context io;
  udp::socket rx(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  udp::socket tx(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  rx.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  DatagramSender sender(SocketDatagramSystem(tx));
  std::vector<std::size_t> sizes(8, 1240);
  sizes.push_back(700);
  sizes.push_back(1240);
  const std::vector<Bytes> d = make(sizes);
  const std::vector<ByteView> v = views(d);
  const DatagramSendReport r = sender.Send(rx.local_endpoint(), v);
  ASSERT_EQ(r.sent, d.size()) << r.error.Text();
  std::vector<Bytes> got;
  Bytes buf(2048);
  for (std::size_t i = 0; i < d.size(); ++i) {
    udp::endpoint from;
    const std::size_t n = rx.receive_from(boost::asio::buffer(buf), from);
    EXPECT_EQ(from, tx.local_endpoint());
    got.emplace_back(buf.begin(), buf.begin() + long(n));
  }
  EXPECT_EQ(got, d);
  if (sender.Segmenting()) {
    EXPECT_GT(sender.Counts().segmented, 0u);
  }
}

}  // namespace
}  // namespace fernlight::webrtc
