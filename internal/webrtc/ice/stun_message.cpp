#include "internal/webrtc/ice/stun_message.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/byte_order.h"
#include "internal/base/random.h"

namespace fernlight::webrtc::stun {

namespace {

using base::Fail;
using base::NewError;
using base::Result;
using namespace base::byteorder;

constexpr std::size_t kAttrHeader = 4;
constexpr std::size_t kMaxReason = 763;  // bytes, as RFC 8489 limits it

constexpr std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// CRC-32 as in ISO-HDLC / zlib (reflected, polynomial 0xEDB88320).
struct CrcTable {
  std::uint32_t t[256];
  constexpr CrcTable() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

std::uint32_t Crc32(ByteView data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = kCrc.t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::array<std::uint8_t, kIntegritySize> HmacSha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, kIntegritySize> out{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer for OpenSSL.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

Bytes ValueBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

base::Error Missing(std::uint16_t type) { return base::Wrap(AttributeName(type), ErrMissingAttribute); }

base::Error Malformed(std::uint16_t type, std::string_view why) {
  return NewError(fmt::format("malformed {}: {}", AttributeName(type), why));
}

// Walks the attributes of a message whose header was checked. calls f(type, offset of
// the attribute header, value) and stops early when f returns false.
struct AttrWalk {
  std::size_t offset;
  std::uint16_t type;
  ByteView value;
};

Result<void> CheckHeader(ByteView data) {
  if (data.size() < kHeaderSize) {
    return Fail(NewError(fmt::format("STUN message too short: {} bytes, the header alone is 20", data.size())));
  }
  if ((data[0] & 0xC0) != 0) return Fail(NewError("not a STUN message: the first two bits are not zero"));
  if (Get32(data, 4) != kMagicCookie) return Fail(NewError("not a STUN message: no magic cookie"));
  const std::size_t length = Get16(data, 2);
  if (length % 4 != 0) return Fail(NewError(fmt::format("STUN message length {} is not a multiple of 4", length)));
  if (kHeaderSize + length != data.size()) {
    return Fail(NewError(fmt::format("STUN message length {} does not match the {} bytes after the header", length,
                                     data.size() - kHeaderSize)));
  }
  return {};
}

// Splits the attribute section into attributes, checking each one's bounds.
Result<std::vector<AttrWalk>> WalkAttributes(ByteView data) {
  std::vector<AttrWalk> out;
  std::size_t at = kHeaderSize;
  while (at < data.size()) {
    if (data.size() - at < kAttrHeader) return Fail(NewError("STUN attribute header truncated"));
    const std::uint16_t type = Get16(data, at);
    const std::size_t len = Get16(data, at + 2);
    const std::size_t room = data.size() - at - kAttrHeader;
    if (len > room) {
      return Fail(NewError(
          fmt::format("STUN attribute {} of {} bytes runs past the end ({} left)", AttributeName(type), len, room)));
    }
    if (Padded(len) > room) {
      return Fail(NewError(fmt::format("STUN attribute {} lacks its padding", AttributeName(type))));
    }
    out.push_back({at, type, data.subspan(at + kAttrHeader, len)});
    at += kAttrHeader + Padded(len);
  }
  return out;
}

void PutAttribute(Bytes& b, std::uint16_t type, ByteView value, std::uint8_t padding) {
  Append16(b, type);
  Append16(b, static_cast<std::uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4 != 0) b.push_back(padding);
}

Bytes XorKey(const TransactionId& id) {
  Bytes k;
  Append32(k, kMagicCookie);
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

Bytes EncodeAddress(const Endpoint& ep, const Bytes* xor_key) {
  Bytes v;
  const auto addr = ep.address();
  v.push_back(0);
  v.push_back(addr.is_v4() ? 0x01 : 0x02);
  std::uint16_t port = ep.port();
  if (xor_key) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  Append16(v, port);
  if (addr.is_v4()) {
    auto raw = addr.to_v4().to_bytes();
    for (std::size_t i = 0; i < raw.size(); ++i) v.push_back(xor_key ? raw[i] ^ (*xor_key)[i] : raw[i]);
  } else {
    auto raw = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < raw.size(); ++i) v.push_back(xor_key ? raw[i] ^ (*xor_key)[i] : raw[i]);
  }
  return v;
}

Result<Endpoint> DecodeAddress(std::uint16_t type, ByteView v, const Bytes* xor_key) {
  if (v.size() < 4) return Fail(Malformed(type, fmt::format("{} bytes", v.size())));
  std::uint16_t port = Get16(v, 2);
  if (xor_key) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  switch (v[1]) {
    case 0x01: {
      if (v.size() != 8) return Fail(Malformed(type, fmt::format("IPv4 address in {} bytes", v.size())));
      boost::asio::ip::address_v4::bytes_type raw;
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = xor_key ? v[4 + i] ^ (*xor_key)[i] : v[4 + i];
      return Endpoint(boost::asio::ip::address_v4(raw), port);
    }
    case 0x02: {
      if (v.size() != 20) return Fail(Malformed(type, fmt::format("IPv6 address in {} bytes", v.size())));
      boost::asio::ip::address_v6::bytes_type raw;
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = xor_key ? v[4 + i] ^ (*xor_key)[i] : v[4 + i];
      return Endpoint(boost::asio::ip::address_v6(raw), port);
    }
    default: return Fail(Malformed(type, fmt::format("unknown address family {}", v[1])));
  }
}

}  // namespace

const base::Error ErrMissingAttribute = NewError("attribute missing");
const base::Error ErrNoIntegrity = NewError("STUN message has no MESSAGE-INTEGRITY");
const base::Error ErrIntegrityMismatch = NewError("STUN MESSAGE-INTEGRITY does not match");

std::string AttributeName(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress: return "MAPPED-ADDRESS";
    case attr::kUsername: return "USERNAME";
    case attr::kMessageIntegrity: return "MESSAGE-INTEGRITY";
    case attr::kErrorCode: return "ERROR-CODE";
    case attr::kUnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case attr::kChannelNumber: return "CHANNEL-NUMBER";
    case attr::kLifetime: return "LIFETIME";
    case attr::kXorPeerAddress: return "XOR-PEER-ADDRESS";
    case attr::kData: return "DATA";
    case attr::kRealm: return "REALM";
    case attr::kNonce: return "NONCE";
    case attr::kXorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case attr::kRequestedAddressFamily: return "REQUESTED-ADDRESS-FAMILY";
    case attr::kEvenPort: return "EVEN-PORT";
    case attr::kRequestedTransport: return "REQUESTED-TRANSPORT";
    case attr::kDontFragment: return "DONT-FRAGMENT";
    case attr::kMessageIntegritySha256: return "MESSAGE-INTEGRITY-SHA256";
    case attr::kPasswordAlgorithm: return "PASSWORD-ALGORITHM";
    case attr::kUserhash: return "USERHASH";
    case attr::kXorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case attr::kReservationToken: return "RESERVATION-TOKEN";
    case attr::kPriority: return "PRIORITY";
    case attr::kUseCandidate: return "USE-CANDIDATE";
    case attr::kPasswordAlgorithms: return "PASSWORD-ALGORITHMS";
    case attr::kAlternateDomain: return "ALTERNATE-DOMAIN";
    case attr::kSoftware: return "SOFTWARE";
    case attr::kAlternateServer: return "ALTERNATE-SERVER";
    case attr::kFingerprint: return "FINGERPRINT";
    case attr::kIceControlled: return "ICE-CONTROLLED";
    case attr::kIceControlling: return "ICE-CONTROLLING";
    default: return fmt::format("0x{:04X}", type);
  }
}

std::string_view DefaultReason(int code) {
  switch (code) {
    case 300: return "Try Alternate";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 420: return "Unknown Attribute";
    case 437: return "Allocation Mismatch";
    case 438: return "Stale Nonce";
    case 440: return "Address Family not Supported";
    case 441: return "Wrong Credentials";
    case 442: return "Unsupported Transport Protocol";
    case 443: return "Peer Address Family Mismatch";
    case 486: return "Allocation Quota Reached";
    case 487: return "Role Conflict";
    case 500: return "Server Error";
    case 508: return "Insufficient Capacity";
    default: return "";
  }
}

std::uint16_t MessageType(Method method, Class cls) {
  const auto m = static_cast<std::uint16_t>(method) & 0x0FFF;
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((c & 1) << 4) | ((m & 0x0070) << 1) | ((c & 2) << 7) |
                                    ((m & 0x0F80) << 2));
}

SplitType SplitMessageType(std::uint16_t type) {
  const std::uint16_t m = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  const auto c = static_cast<std::uint8_t>(((type >> 4) & 1) | ((type >> 7) & 2));
  return {m, static_cast<Class>(c)};
}

TransactionId NewTransactionId() {
  TransactionId id{};
  base::SecureRandom(id.data(), id.size());
  return id;
}

const Attribute* Message::Find(std::uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

void Message::Add(std::uint16_t type, ByteView value) {
  attributes.push_back({type, Bytes(value.begin(), value.end())});
}

void Message::AddString(std::uint16_t type, std::string_view text) { attributes.push_back({type, ValueBytes(text)}); }

Result<std::string> Message::GetString(std::uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(Missing(type));
  return std::string(a->value.begin(), a->value.end());
}

void Message::AddUint32(std::uint16_t type, std::uint32_t v) {
  Bytes b;
  Append32(b, v);
  attributes.push_back({type, std::move(b)});
}

Result<std::uint32_t> Message::GetUint32(std::uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(Missing(type));
  if (a->value.size() != 4) return Fail(Malformed(type, fmt::format("{} bytes instead of 4", a->value.size())));
  return Get32(a->value, 0);
}

void Message::AddUint64(std::uint16_t type, std::uint64_t v) {
  Bytes b;
  base::byteorder::Append64(b, v);
  attributes.push_back({type, std::move(b)});
}

Result<std::uint64_t> Message::GetUint64(std::uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(Missing(type));
  if (a->value.size() != 8) return Fail(Malformed(type, fmt::format("{} bytes instead of 8", a->value.size())));
  return base::byteorder::Get64(a->value, 0);
}

void Message::AddFlag(std::uint16_t type) { attributes.push_back({type, {}}); }

void Message::AddXorAddress(std::uint16_t type, const Endpoint& ep) {
  const Bytes key = XorKey(transaction_id);
  attributes.push_back({type, EncodeAddress(ep, &key)});
}

Result<Endpoint> Message::GetXorAddress(std::uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(Missing(type));
  const Bytes key = XorKey(transaction_id);
  return DecodeAddress(type, a->value, &key);
}

void Message::AddAddress(std::uint16_t type, const Endpoint& ep) {
  attributes.push_back({type, EncodeAddress(ep, nullptr)});
}

Result<Endpoint> Message::GetAddress(std::uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(Missing(type));
  return DecodeAddress(type, a->value, nullptr);
}

void Message::AddErrorCode(int code, std::string_view reason) {
  if (reason.empty()) reason = DefaultReason(code);
  reason = reason.substr(0, kMaxReason);
  Bytes b{0, 0, static_cast<std::uint8_t>((code / 100) & 0x07), static_cast<std::uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  attributes.push_back({attr::kErrorCode, std::move(b)});
}

Result<ErrorCode> Message::GetErrorCode() const {
  const Attribute* a = Find(attr::kErrorCode);
  if (!a) return Fail(Missing(attr::kErrorCode));
  const auto& v = a->value;
  if (v.size() < 4) return Fail(Malformed(attr::kErrorCode, fmt::format("{} bytes", v.size())));
  const int cls = v[2] & 0x07;
  const int number = v[3];
  if (cls < 3 || cls > 6) return Fail(Malformed(attr::kErrorCode, fmt::format("class {}", cls)));
  if (number > 99) return Fail(Malformed(attr::kErrorCode, fmt::format("number {}", number)));
  return ErrorCode{cls * 100 + number, std::string(v.begin() + 4, v.end())};
}

void Message::AddUnknownAttributes(std::span<const std::uint16_t> types) {
  Bytes b;
  for (auto t : types) Append16(b, t);
  attributes.push_back({attr::kUnknownAttributes, std::move(b)});
}

Result<std::vector<std::uint16_t>> Message::GetUnknownAttributes() const {
  const Attribute* a = Find(attr::kUnknownAttributes);
  if (!a) return Fail(Missing(attr::kUnknownAttributes));
  if (a->value.size() % 2 != 0) return Fail(Malformed(attr::kUnknownAttributes, "odd length"));
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < a->value.size(); i += 2) out.push_back(Get16(a->value, i));
  return out;
}

void Message::AddChannelNumber(std::uint16_t channel) {
  Bytes b;
  Append16(b, channel);
  Append16(b, 0);
  attributes.push_back({attr::kChannelNumber, std::move(b)});
}

Result<std::uint16_t> Message::GetChannelNumber() const {
  const Attribute* a = Find(attr::kChannelNumber);
  if (!a) return Fail(Missing(attr::kChannelNumber));
  if (a->value.size() != 4) return Fail(Malformed(attr::kChannelNumber, fmt::format("{} bytes", a->value.size())));
  return Get16(a->value, 0);
}

void Message::AddRequestedTransport(std::uint8_t protocol) {
  attributes.push_back({attr::kRequestedTransport, Bytes{protocol, 0, 0, 0}});
}

Result<std::uint8_t> Message::GetRequestedTransport() const {
  const Attribute* a = Find(attr::kRequestedTransport);
  if (!a) return Fail(Missing(attr::kRequestedTransport));
  if (a->value.size() != 4) {
    return Fail(Malformed(attr::kRequestedTransport, fmt::format("{} bytes", a->value.size())));
  }
  return a->value[0];
}

Result<Bytes> Message::GetData() const {
  const Attribute* a = Find(attr::kData);
  if (!a) return Fail(Missing(attr::kData));
  return a->value;
}

std::vector<std::uint16_t> Message::UnknownRequired(std::span<const std::uint16_t> known) const {
  std::vector<std::uint16_t> out;
  for (const auto& a : attributes) {
    if (!attr::ComprehensionRequired(a.type)) continue;
    if (std::find(known.begin(), known.end(), a.type) != known.end()) continue;
    if (std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  }
  return out;
}

Bytes Encode(const Message& m, std::optional<ByteView> integrity_key, bool fingerprint, std::uint8_t padding) {
  Bytes b;
  b.reserve(kHeaderSize + 64);
  Append16(b, MessageType(static_cast<Method>(m.method), m.cls));
  Append16(b, 0);
  Append32(b, kMagicCookie);
  b.insert(b.end(), m.transaction_id.begin(), m.transaction_id.end());
  for (const auto& a : m.attributes) {
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    PutAttribute(b, a.type, a.value, padding);
  }
  if (integrity_key) {
    // The length covers the attributes up to and including MESSAGE-INTEGRITY.
    Put16(b.data() + 2, static_cast<std::uint16_t>(b.size() - kHeaderSize + kAttrHeader + kIntegritySize));
    const auto mac = HmacSha1(*integrity_key, b);
    PutAttribute(b, attr::kMessageIntegrity, mac, padding);
  }
  if (fingerprint) {
    Put16(b.data() + 2, static_cast<std::uint16_t>(b.size() - kHeaderSize + kAttrHeader + 4));
    Bytes crc;
    Append32(crc, Crc32(b) ^ kFingerprintXor);
    PutAttribute(b, attr::kFingerprint, crc, padding);
  }
  Put16(b.data() + 2, static_cast<std::uint16_t>(b.size() - kHeaderSize));
  return b;
}

Result<Message> Decode(ByteView data) {
  if (auto ok = CheckHeader(data); !ok) return Fail(ok.error());
  auto walked = WalkAttributes(data);
  if (!walked) return Fail(walked.error());
  const std::uint16_t type = Get16(data, 0);
  const SplitType split = SplitMessageType(type);
  Message m;
  m.method = split.method;
  m.cls = split.cls;
  std::copy_n(data.begin() + 8, 12, m.transaction_id.begin());
  for (std::size_t i = 0; i < walked->size(); ++i) {
    const AttrWalk& a = (*walked)[i];
    if (a.type == attr::kFingerprint) {
      if (i + 1 < walked->size()) {
        return Fail(NewError(fmt::format("STUN attribute {} after FINGERPRINT", AttributeName((*walked)[i + 1].type))));
      }
      if (a.value.size() != 4) return Fail(Malformed(a.type, fmt::format("{} bytes instead of 4", a.value.size())));
      const std::uint32_t want = Crc32(data.first(a.offset)) ^ kFingerprintXor;
      if (Get32(a.value, 0) != want) return Fail(NewError("STUN FINGERPRINT does not match"));
      m.has_fingerprint = true;
      continue;
    }
    if (a.type == attr::kMessageIntegrity) {
      if (m.has_integrity) continue;
      if (a.value.size() != kIntegritySize) {
        return Fail(Malformed(a.type, fmt::format("{} bytes instead of 20", a.value.size())));
      }
      m.has_integrity = true;
      continue;
    }
    // Whatever follows MESSAGE-INTEGRITY, FINGERPRINT aside, is not covered by it.
    if (m.has_integrity) continue;
    m.attributes.push_back({a.type, Bytes(a.value.begin(), a.value.end())});
  }
  return m;
}

Result<void> CheckIntegrity(ByteView raw, ByteView key) {
  if (auto ok = CheckHeader(raw); !ok) return Fail(ok.error());
  auto walked = WalkAttributes(raw);
  if (!walked) return Fail(walked.error());
  for (const AttrWalk& a : *walked) {
    if (a.type != attr::kMessageIntegrity) continue;
    if (a.value.size() != kIntegritySize) return Fail(Malformed(a.type, "wrong size"));
    Bytes covered(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(a.offset));
    Put16(covered.data() + 2, static_cast<std::uint16_t>(a.offset - kHeaderSize + kAttrHeader + kIntegritySize));
    const auto mac = HmacSha1(key, covered);
    if (CRYPTO_memcmp(mac.data(), a.value.data(), kIntegritySize) != 0) return Fail(ErrIntegrityMismatch);
    return {};
  }
  return Fail(ErrNoIntegrity);
}

Bytes ShortTermKey(std::string_view password) { return ValueBytes(password); }

Bytes LongTermKey(std::string_view user, std::string_view realm, std::string_view password) {
  const std::string text = fmt::format("{}:{}:{}", user, realm, password);
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

bool LooksLikeStun(ByteView data) {
  // 0..3 in the first byte is STUN's share when STUN, DTLS, RTP and ChannelData
  // share one port (RFC 7983).
  return data.size() >= kHeaderSize && data[0] < 4 && Get32(data, 4) == kMagicCookie && Get16(data, 2) % 4 == 0 &&
         kHeaderSize + Get16(data, 2) == data.size();
}

bool LooksLikeChannelData(ByteView data) { return data.size() >= 4 && data[0] >= 0x40 && data[0] <= 0x4F; }

Bytes EncodeChannelData(const ChannelData& cd, bool pad) {
  Bytes b;
  b.reserve(4 + Padded(cd.data.size()));
  Append16(b, cd.channel);
  Append16(b, static_cast<std::uint16_t>(cd.data.size()));
  b.insert(b.end(), cd.data.begin(), cd.data.end());
  if (pad) {
    while (b.size() % 4 != 0) b.push_back(0);
  }
  return b;
}

Result<ChannelData> DecodeChannelData(ByteView data) {
  if (data.size() < 4) return Fail(NewError(fmt::format("ChannelData too short: {} bytes", data.size())));
  const std::uint16_t channel = Get16(data, 0);
  if (channel < kMinChannel || channel > kMaxChannel) {
    return Fail(NewError(fmt::format("ChannelData channel 0x{:04X} outside 0x4000-0x4FFF", channel)));
  }
  const std::size_t len = Get16(data, 2);
  if (4 + len > data.size()) {
    return Fail(NewError(fmt::format("ChannelData of {} bytes truncated to {}", len, data.size() - 4)));
  }
  if (data.size() > 4 + Padded(len)) {
    return Fail(NewError(fmt::format("ChannelData of {} bytes followed by {} more", len, data.size() - 4 - len)));
  }
  return ChannelData{channel, Bytes(data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(len))};
}

Result<std::optional<std::size_t>> StreamFrameSize(ByteView buffered) {
  if (buffered.empty()) return std::optional<std::size_t>{};
  const std::uint8_t first = buffered[0];
  if ((first & 0xC0) == 0) {
    if (buffered.size() < 8) return std::optional<std::size_t>{};
    if (Get32(buffered, 4) != kMagicCookie) return Fail(NewError("stream frame is not STUN: no magic cookie"));
    const std::size_t length = Get16(buffered, 2);
    if (length % 4 != 0) return Fail(NewError(fmt::format("STUN message length {} is not a multiple of 4", length)));
    return std::optional<std::size_t>{kHeaderSize + length};
  }
  if (first >= 0x40 && first <= 0x4F) {
    if (buffered.size() < 4) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{4 + Padded(Get16(buffered, 2))};
  }
  return Fail(NewError(fmt::format("stream frame is neither STUN nor ChannelData (first byte 0x{:02X})", first)));
}

}  // namespace fernlight::webrtc::stun
