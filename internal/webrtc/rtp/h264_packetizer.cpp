#include "internal/webrtc/rtp/h264_packetizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/base/byte_order.h"

namespace fernlight::webrtc {

void SplitAnnexB(std::span<const std::uint8_t> s, std::vector<std::span<const std::uint8_t>>& out) {
  out.clear();
  const std::size_t n = s.size();
  // Position just past the current start code, or npos before the first one.
  std::size_t begin = std::string_view::npos;
  auto finish = [&](std::size_t end) {
    if (begin == std::string_view::npos) return;
    // Trailing zeros are the next start code's zero_byte or trailing_zero_8bits: a NAL
    // unit itself never ends in a zero byte.
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
  };
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (s[i + 2] > 1) {
      i += 3;  // none of the three bytes can start a start code ending at i+2
      continue;
    }
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      finish(i);
      begin = i + 3;
      i += 3;
      continue;
    }
    ++i;
  }
  finish(n);
}

std::vector<std::span<const std::uint8_t>> SplitAnnexB(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> out;
  SplitAnnexB(stream, out);
  return out;
}

H264Packetizer::H264Packetizer(std::size_t max_payload) : max_payload_(std::max<std::size_t>(max_payload, 3)) {}

std::vector<std::vector<std::uint8_t>> H264Packetizer::Packetize(std::span<const std::uint8_t> access_unit) {
  std::vector<std::vector<std::uint8_t>> out;
  Packetize(access_unit, [&](std::span<const std::uint8_t> p, bool) { out.emplace_back(p.begin(), p.end()); });
  return out;
}

void H264Packetizer::packetize(std::span<const std::uint8_t> access_unit, void* ctx, EmitFn emit) {
  SplitAnnexB(access_unit, nal_units_);
  // Delimiters carry no picture data; the receiver frames access units by timestamp
  // and marker, so they would only cost bytes.
  std::erase_if(nal_units_, [](auto nal) { return (nal[0] & 0x1F) == kH264NalAccessUnitDelimiter; });
  const std::size_t n = nal_units_.size();
  constexpr std::size_t kMaxAggregated = 0xFFFF;  // STAP-A's 16-bit size field
  std::size_t i = 0;
  while (i < n) {
    const auto nal = nal_units_[i];
    if (nal.size() <= max_payload_) {
      std::size_t j = i;
      std::size_t total = 1;
      while (j < n && nal_units_[j].size() <= kMaxAggregated && total + 2 + nal_units_[j].size() <= max_payload_) {
        total += 2 + nal_units_[j].size();
        ++j;
      }
      if (j - i >= 2) {
        std::uint8_t f = 0, nri = 0;
        scratch_.resize(total);
        std::uint8_t* p = scratch_.data() + 1;
        for (std::size_t k = i; k < j; ++k) {
          const auto u = nal_units_[k];
          f |= u[0] & 0x80;
          nri = std::max<std::uint8_t>(nri, u[0] & 0x60);
          base::byteorder::Put16(p, static_cast<std::uint16_t>(u.size()));
          std::memcpy(p + 2, u.data(), u.size());
          p += 2 + u.size();
        }
        scratch_[0] = static_cast<std::uint8_t>(f | nri | kH264NalStapA);
        emit(ctx, scratch_, j == n);
        i = j;
        continue;
      }
      emit(ctx, nal, i + 1 == n);
      ++i;
      continue;
    }
    // FU-A: the NAL header's F and NRI go into the indicator, its type into each
    // fragment's header; the header byte itself is not repeated.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kH264NalFuA);
    const std::uint8_t type = nal[0] & 0x1F;
    const auto body = nal.subspan(1);
    const std::size_t chunk = max_payload_ - 2;
    for (std::size_t off = 0; off < body.size();) {
      const std::size_t len = std::min(chunk, body.size() - off);
      const bool start = off == 0;
      const bool end = off + len == body.size();
      scratch_.resize(2 + len);
      scratch_[0] = indicator;
      scratch_[1] = static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
      std::memcpy(scratch_.data() + 2, body.data() + off, len);
      emit(ctx, scratch_, end && i + 1 == n);
      off += len;
    }
    ++i;
  }
}

namespace {

base::Error h264Error(std::string text) { return base::NewError("h264: " + std::move(text)); }

}  // namespace

base::Result<std::vector<std::vector<std::uint8_t>>> DepacketizeH264(
    std::span<const std::vector<std::uint8_t>> payloads) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> fragment;
  bool open = false;
  for (std::size_t n = 0; n < payloads.size(); ++n) {
    const auto& p = payloads[n];
    if (p.empty()) return base::Fail(h264Error(fmt::format("payload {} is empty", n)));
    const std::uint8_t type = p[0] & 0x1F;
    if (open && type != kH264NalFuA) {
      return base::Fail(h264Error(fmt::format("payload {} of type {} inside an open fragmented NAL unit", n, type)));
    }
    if (type >= 1 && type <= 23) {
      out.push_back(p);
    } else if (type == kH264NalStapA) {
      std::size_t at = 1;
      if (at == p.size()) return base::Fail(h264Error(fmt::format("STAP-A payload {} holds no NAL unit", n)));
      while (at < p.size()) {
        if (at + 2 > p.size())
          return base::Fail(h264Error(fmt::format("STAP-A payload {} ends inside a size field", n)));
        const std::size_t len = base::byteorder::Get16(p, at);
        at += 2;
        if (len == 0) return base::Fail(h264Error(fmt::format("STAP-A payload {} holds an empty NAL unit", n)));
        if (at + len > p.size()) {
          return base::Fail(
              h264Error(fmt::format("STAP-A payload {}: a NAL unit of {} bytes runs past its end", n, len)));
        }
        out.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at),
                         p.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
      }
    } else if (type == kH264NalFuA) {
      if (p.size() < 3)
        return base::Fail(h264Error(fmt::format("FU-A payload {} of {} bytes is too short", n, p.size())));
      const bool start = (p[1] & 0x80) != 0;
      const bool end = (p[1] & 0x40) != 0;
      const std::uint8_t header = static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F));
      if (start && end) return base::Fail(h264Error(fmt::format("FU-A payload {} has both start and end set", n)));
      if (start) {
        if (open)
          return base::Fail(h264Error(fmt::format("FU-A payload {} starts a NAL unit before the last one ended", n)));
        fragment.assign(1, header);
        open = true;
      } else {
        if (!open)
          return base::Fail(h264Error(fmt::format("FU-A payload {} continues a NAL unit that never started", n)));
        if (header != fragment[0]) {
          return base::Fail(h264Error(fmt::format("FU-A payload {} changes the NAL unit header mid-unit", n)));
        }
      }
      fragment.insert(fragment.end(), p.begin() + 2, p.end());
      if (end) {
        out.push_back(std::move(fragment));
        fragment.clear();
        open = false;
      }
    } else {
      return base::Fail(h264Error(fmt::format("payload {} has the unsupported NAL unit type {}", n, type)));
    }
  }
  if (open) return base::Fail(h264Error("the last fragmented NAL unit never ended"));
  return out;
}

std::vector<std::uint8_t> JoinAnnexB(std::span<const std::vector<std::uint8_t>> nal_units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : nal_units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace fernlight::webrtc
