#include "internal/webrtc/rtp/rtp_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/base/byte_order.h"

namespace fernlight::webrtc {

using namespace base::byteorder;

bool CsrcList::push_back(std::uint32_t id) {
  if (count_ == kRtpMaxCsrcs) return false;
  ids_[count_++] = id;
  return true;
}

bool operator==(const CsrcList& a, const CsrcList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

base::Result<void> RtpExtensions::Set(std::uint8_t id, std::span<const std::uint8_t> value) {
  if (id == 0) return base::Fail(base::NewError("rtp: header extension id 0 is reserved for padding"));
  if (value.size() > 255) {
    return base::Fail(base::NewError(fmt::format("rtp: header extension value of {} bytes is over 255", value.size())));
  }
  // Checked before the old value goes, so that a refusal changes nothing.
  const auto old = Get(id);
  if (!old && count_ == kMaxElements) {
    return base::Fail(base::NewError(fmt::format("rtp: more than {} header extension elements", kMaxElements)));
  }
  if (used_ - (old ? old->size() : 0) + value.size() > kMaxDataBytes) {
    return base::Fail(base::NewError(fmt::format("rtp: header extension values over {} bytes in all", kMaxDataBytes)));
  }
  Remove(id);
  elements_[count_++] = Element{id, used_, static_cast<std::uint8_t>(value.size())};
  if (!value.empty()) std::memcpy(data_.data() + used_, value.data(), value.size());
  used_ = static_cast<std::uint8_t>(used_ + value.size());
  return {};
}

std::optional<std::span<const std::uint8_t>> RtpExtensions::Get(std::uint8_t id) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (elements_[i].id == id)
      return std::span<const std::uint8_t>(data_.data() + elements_[i].offset, elements_[i].length);
  }
  return std::nullopt;
}

bool RtpExtensions::Remove(std::uint8_t id) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (elements_[i].id != id) continue;
    const Element gone = elements_[i];
    // Close the gap in the values so that the space can be used again.
    std::memmove(data_.data() + gone.offset, data_.data() + gone.offset + gone.length,
                 used_ - gone.offset - gone.length);
    used_ = static_cast<std::uint8_t>(used_ - gone.length);
    for (std::size_t j = i + 1; j < count_; ++j) elements_[j - 1] = elements_[j];
    --count_;
    for (std::size_t j = 0; j < count_; ++j) {
      if (elements_[j].offset > gone.offset)
        elements_[j].offset = static_cast<std::uint8_t>(elements_[j].offset - gone.length);
    }
    return true;
  }
  return false;
}

void RtpExtensions::Clear() {
  count_ = 0;
  used_ = 0;
}

base::Result<void> RtpExtensions::SetTransportSequence(std::uint8_t id, std::uint16_t seq) {
  const std::uint8_t v[2] = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
  return Set(id, v);
}

std::optional<std::uint16_t> RtpExtensions::TransportSequence(std::uint8_t id) const {
  auto v = Get(id);
  if (!v || v->size() != 2) return std::nullopt;
  return Get16(*v, 0);
}

base::Result<void> RtpExtensions::SetMid(std::uint8_t id, std::string_view mid) {
  return Set(id, std::span(reinterpret_cast<const std::uint8_t*>(mid.data()), mid.size()));
}

std::optional<std::string_view> RtpExtensions::Mid(std::uint8_t id) const {
  auto v = Get(id);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

bool RtpExtensions::OneByteForm() const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (elements_[i].id > 14 || elements_[i].length < 1 || elements_[i].length > 16) return false;
  }
  return true;
}

std::size_t RtpExtensions::BlockSize() const {
  if (count_ == 0) return 0;
  const std::size_t per_element = OneByteForm() ? 1 : 2;
  const std::size_t elements = count_ * per_element + used_;
  return 4 + (elements + 3) / 4 * 4;
}

void RtpExtensions::WriteBlock(std::uint8_t* out) const {
  const std::size_t size = BlockSize();
  if (size == 0) return;
  const bool one = OneByteForm();
  Put16(out, one ? kRtpOneByteProfile : kRtpTwoByteProfile);
  Put16(out + 2, static_cast<std::uint16_t>((size - 4) / 4));
  std::uint8_t* p = out + 4;
  for (std::size_t i = 0; i < count_; ++i) {
    const Element& e = elements_[i];
    if (one) {
      *p++ = static_cast<std::uint8_t>(e.id << 4 | (e.length - 1));
    } else {
      *p++ = e.id;
      *p++ = e.length;
    }
    if (e.length) std::memcpy(p, data_.data() + e.offset, e.length);
    p += e.length;
  }
  std::memset(p, 0, static_cast<std::size_t>(out + size - p));
}

bool operator==(const RtpExtensions& a, const RtpExtensions& b) {
  if (a.count_ != b.count_) return false;
  for (std::size_t i = 0; i < a.count_; ++i) {
    auto other = b.Get(a.elements_[i].id);
    auto mine = a.Get(a.elements_[i].id);
    if (!other || !std::ranges::equal(*mine, *other)) return false;
  }
  return true;
}

std::size_t RtpHeader::Size() const { return kRtpFixedHeaderSize + 4 * csrcs.size() + extensions.BlockSize(); }

base::Result<std::size_t> WriteRtp(const RtpHeader& h, std::span<const std::uint8_t> payload,
                                   std::span<std::uint8_t> out) {
  if (h.payload_type > 127) {
    return base::Fail(base::NewError(fmt::format("rtp: payload type {} is over 127", h.payload_type)));
  }
  const std::size_t header_size = h.Size();
  const std::size_t total = header_size + payload.size() + h.padding;
  if (out.size() < total) {
    return base::Fail(
        base::NewError(fmt::format("rtp: a packet of {} bytes does not fit a buffer of {}", total, out.size())));
  }
  std::uint8_t* p = out.data();
  p[0] =
      static_cast<std::uint8_t>(2 << 6 | (h.padding ? 0x20 : 0) | (h.extensions.empty() ? 0 : 0x10) | h.csrcs.size());
  p[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
  Put16(p + 2, h.sequence_number);
  Put32(p + 4, h.timestamp);
  Put32(p + 8, h.ssrc);
  p += kRtpFixedHeaderSize;
  for (std::uint32_t c : h.csrcs) {
    Put32(p, c);
    p += 4;
  }
  h.extensions.WriteBlock(p);
  p += h.extensions.BlockSize();
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  if (h.padding) {
    std::memset(p, 0, h.padding - 1u);
    p[h.padding - 1] = h.padding;
  }
  return total;
}

base::Result<std::vector<std::uint8_t>> BuildRtp(const RtpHeader& header, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(header.Size() + payload.size() + header.padding);
  auto n = WriteRtp(header, payload, out);
  if (!n) return base::Fail(n.error());
  return out;
}

namespace {

base::Error rtpError(std::string text) { return base::NewError("rtp: " + std::move(text)); }

bool twoByteProfile(std::uint16_t profile) { return (profile & 0xFFF0) == kRtpTwoByteProfile; }

// Walks the elements of a one- or two-byte block. visit(id, value) returns true to
// stop. Returns an error for an element that runs past the block.
template <class Visit>
base::Result<void> walkElements(std::uint16_t profile, std::span<const std::uint8_t> data, Visit&& visit) {
  const bool one = profile == kRtpOneByteProfile;
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t b = data[i];
    if (b == 0) {  // padding between elements
      ++i;
      continue;
    }
    std::uint8_t id;
    std::size_t len;
    std::size_t head;
    if (one) {
      id = b >> 4;
      // Id 15 ends the block; whatever follows is not read.
      if (id == 15) return {};
      if (id == 0) return base::Fail(rtpError("header extension element with the padding id 0 and a length"));
      len = (b & 0x0F) + 1u;
      head = 1;
    } else {
      if (i + 1 >= data.size())
        return base::Fail(rtpError(fmt::format("header extension element {} has no length", b)));
      id = b;
      len = data[i + 1];
      head = 2;
    }
    if (i + head + len > data.size()) {
      return base::Fail(
          rtpError(fmt::format("header extension element {} of {} bytes runs past the extension", id, len)));
    }
    if (visit(id, data.subspan(i + head, len))) return {};
    i += head + len;
  }
  return {};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> RtpPacket::Extension(std::uint8_t id) const {
  if (!has_extension || (extension_profile != kRtpOneByteProfile && !twoByteProfile(extension_profile))) {
    return std::nullopt;
  }
  std::optional<std::span<const std::uint8_t>> found;
  (void)walkElements(extension_profile, extension_data, [&](std::uint8_t eid, std::span<const std::uint8_t> v) {
    if (eid != id) return false;
    found = v;
    return true;
  });
  return found;
}

std::optional<std::uint16_t> RtpPacket::TransportSequence(std::uint8_t id) const {
  auto v = Extension(id);
  if (!v || v->size() != 2) return std::nullopt;
  return Get16(*v, 0);
}

std::optional<std::string_view> RtpPacket::Mid(std::uint8_t id) const {
  auto v = Extension(id);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

base::Result<RtpPacket> ParseRtp(std::span<const std::uint8_t> b) {
  if (b.size() < kRtpFixedHeaderSize) {
    return base::Fail(rtpError(fmt::format("packet of {} bytes is shorter than the 12-byte header", b.size())));
  }
  const unsigned version = b[0] >> 6;
  if (version != 2) return base::Fail(rtpError(fmt::format("version {}, want 2", version)));
  RtpPacket p;
  const bool padded = (b[0] & 0x20) != 0;
  p.has_extension = (b[0] & 0x10) != 0;
  const std::size_t cc = b[0] & 0x0F;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.sequence_number = Get16(b, 2);
  p.timestamp = Get32(b, 4);
  p.ssrc = Get32(b, 8);
  std::size_t at = kRtpFixedHeaderSize;
  if (at + 4 * cc > b.size()) {
    return base::Fail(rtpError(fmt::format("{} CSRCs do not fit a packet of {} bytes", cc, b.size())));
  }
  for (std::size_t i = 0; i < cc; ++i, at += 4) p.csrcs.push_back(Get32(b, at));
  if (p.has_extension) {
    if (at + 4 > b.size()) return base::Fail(rtpError("header extension flag set but the packet ends before it"));
    p.extension_profile = Get16(b, at);
    const std::size_t words = Get16(b, at + 2);
    at += 4;
    if (at + 4 * words > b.size()) {
      return base::Fail(
          rtpError(fmt::format("header extension of {} bytes runs past the end of the packet", 4 * words)));
    }
    p.extension_data = b.subspan(at, 4 * words);
    at += 4 * words;
    if (p.extension_profile == kRtpOneByteProfile || twoByteProfile(p.extension_profile)) {
      auto ok = walkElements(p.extension_profile, p.extension_data, [](std::uint8_t, auto) { return false; });
      if (!ok) return base::Fail(ok.error());
    }
  }
  std::size_t end = b.size();
  if (padded) {
    const std::uint8_t count = b[b.size() - 1];
    if (count == 0) return base::Fail(rtpError("padding flag set with a padding count of 0"));
    if (count > b.size() - at) {
      return base::Fail(rtpError(
          fmt::format("padding of {} bytes is longer than the {} bytes after the header", count, b.size() - at)));
    }
    p.padding = count;
    end -= count;
  }
  p.payload = b.subspan(at, end - at);
  return p;
}

}  // namespace fernlight::webrtc
