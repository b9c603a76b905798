#include "internal/webrtc/peer/transport/datagram_sender.h"

#include <algorithm>

namespace fernlight::webrtc {

namespace {

const base::Error errNotTaken = base::NewError("the socket took none of the datagrams");
const base::Error errNoMore = base::NewError("the socket takes no more datagrams");

}  // namespace

DatagramSender::DatagramSender(DatagramSystem system)
    : system_(std::move(system)), segmenting_(system_.max_segments >= 2) {
  system_.max_messages = std::max<std::size_t>(system_.max_messages, 1);
}

// A segmented message is a run of datagrams of one size, the last one possibly
// shorter (it ends the run): what the system cuts it into again is exactly them.
void DatagramSender::plan(std::span<const ByteView> datagrams) {
  messages_.clear();
  for (std::size_t i = 0; i < datagrams.size();) {
    std::size_t j = i + 1;
    const std::size_t segment = datagrams[i].size();
    if (segmenting_ && segment > 0) {
      std::size_t bytes = segment;
      while (j < datagrams.size() && j - i < system_.max_segments) {
        const std::size_t size = datagrams[j].size();
        if (size == 0 || size > segment || bytes + size > kMaxSegmentedBytes) break;
        bytes += size;
        ++j;
        if (size < segment) break;
      }
    }
    if (j - i >= 2) {
      messages_.push_back({datagrams.subspan(i, j - i), segment});
    } else {
      j = i + 1;
      messages_.push_back({datagrams.subspan(i, 1), 0});
    }
    i = j;
  }
}

DatagramSendReport DatagramSender::Send(const boost::asio::ip::udp::endpoint& to, std::span<const ByteView> datagrams) {
  DatagramSendReport report;
  const auto fail = [&](std::size_t n, const base::Error& why) {
    report.failed += n;
    if (!report.error) report.error = why;
  };
  plan(datagrams);
  for (std::size_t at = 0; at < messages_.size();) {
    const std::span<const DatagramMessage> call =
        std::span(messages_).subspan(at, std::min(system_.max_messages, messages_.size() - at));
    ++counts_.calls;
    const DatagramSendResult r = system_.send(to, call);
    const std::size_t went = std::min(r.sent, call.size());
    for (std::size_t k = 0; k < went; ++k) {
      report.sent += call[k].datagrams.size();
      if (call[k].segment > 0) ++counts_.segmented;
    }
    at += went;
    if (at == messages_.size()) break;
    if (went < call.size() && r.status == DatagramSendStatus::kSent) {
      if (went > 0) continue;  // a call that took part of them: the rest in the next
      fail(messages_[at].datagrams.size(), errNotTaken);
      ++at;
      continue;
    }
    const DatagramMessage& next = messages_[at];
    switch (r.status) {
      case DatagramSendStatus::kSent: break;
      case DatagramSendStatus::kWouldBlock:
        ++counts_.waits;
        if (!system_.wait_writable || !system_.wait_writable()) {
          std::size_t left = 0;
          for (std::size_t k = at; k < messages_.size(); ++k) left += messages_[k].datagrams.size();
          fail(left, r.error ? r.error : errNoMore);
          return report;
        }
        break;
      case DatagramSendStatus::kSegmentRefused:
        if (next.segment > 0) {
          // The same datagrams again, each its own message, and so from now on.
          ++counts_.segment_refusals;
          segmenting_ = false;
          datagrams = datagrams.subspan(static_cast<std::size_t>(next.datagrams.data() - datagrams.data()));
          plan(datagrams);
          at = 0;
          break;
        }
        [[fallthrough]];  // a single datagram refused is refused for itself
      case DatagramSendStatus::kFailed:
        fail(next.datagrams.size(), r.error ? r.error : errNotTaken);
        ++at;
        break;
    }
  }
  return report;
}

}  // namespace fernlight::webrtc
