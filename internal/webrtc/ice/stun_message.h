// STUN messages (RFC 8489) with the attributes ICE (RFC 8445) and TURN (RFC 8656)
// use, MESSAGE-INTEGRITY and FINGERPRINT, and TURN's ChannelData framing.
// Pure codec: no sockets, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "internal/base/error.h"

namespace fernlight::webrtc::stun {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

// Methods (12 bits on the wire).
enum class Method : std::uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : std::uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccess = 2,
  kError = 3,
};

// Attribute types.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kUserhash = 0x001E;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kAlternateDomain = 0x8003;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kAlternateServer = 0x8023;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;

// Types below 0x8000 must be understood by the receiver.
constexpr bool ComprehensionRequired(std::uint16_t type) { return type < 0x8000; }
}  // namespace attr

// "XOR-MAPPED-ADDRESS", or "0x1234" for a type without a name.
std::string AttributeName(std::uint16_t type);

// The 14-bit message type for a method and class, and back.
std::uint16_t MessageType(Method method, Class cls);
struct SplitType {
  std::uint16_t method;  // 12 bits
  Class cls;
};
SplitType SplitMessageType(std::uint16_t type);

using TransactionId = std::array<std::uint8_t, 12>;
// 96 random bits from OpenSSL's generator.
TransactionId NewTransactionId();

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

// Returned by the typed getters when the attribute is absent (wrapped with its name),
// so that callers can tell "missing" from "malformed".
extern const base::Error ErrMissingAttribute;

// One STUN message. MESSAGE-INTEGRITY and FINGERPRINT are not kept in attributes:
// Encode adds them, Decode checks FINGERPRINT and records what it saw.
struct Message {
  std::uint16_t method = static_cast<std::uint16_t>(Method::kBinding);
  Class cls = Class::kRequest;
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;
  // Set by Decode: the message carried MESSAGE-INTEGRITY / FINGERPRINT (the latter
  // is verified by Decode; integrity needs the key, see CheckIntegrity).
  bool has_integrity = false;
  bool has_fingerprint = false;

  Message() = default;
  Message(Method m, Class c, const TransactionId& id)
      : method(static_cast<std::uint16_t>(m)), cls(c), transaction_id(id) {}

  bool Is(Method m, Class c) const { return method == static_cast<std::uint16_t>(m) && cls == c; }

  // The first attribute of this type (later duplicates are ignored, as the RFC says).
  const Attribute* Find(std::uint16_t type) const;
  bool Has(std::uint16_t type) const { return Find(type) != nullptr; }
  void Add(std::uint16_t type, ByteView value);

  // Typed helpers. Adders append; getters read the first attribute of the type and
  // fail with ErrMissingAttribute when absent or a clear error when malformed.
  void AddString(std::uint16_t type, std::string_view text);  // USERNAME, REALM, NONCE, SOFTWARE
  base::Result<std::string> GetString(std::uint16_t type) const;
  void AddUint32(std::uint16_t type, std::uint32_t v);  // PRIORITY, LIFETIME
  base::Result<std::uint32_t> GetUint32(std::uint16_t type) const;
  void AddUint64(std::uint16_t type, std::uint64_t v);  // ICE-CONTROLLED, ICE-CONTROLLING
  base::Result<std::uint64_t> GetUint64(std::uint16_t type) const;
  void AddFlag(std::uint16_t type);  // USE-CANDIDATE, DONT-FRAGMENT (empty value)
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS (IPv4 and IPv6).
  void AddXorAddress(std::uint16_t type, const Endpoint& ep);
  base::Result<Endpoint> GetXorAddress(std::uint16_t type) const;
  // MAPPED-ADDRESS and other plain addresses.
  void AddAddress(std::uint16_t type, const Endpoint& ep);
  base::Result<Endpoint> GetAddress(std::uint16_t type) const;
  // ERROR-CODE; the reason defaults to the RFC's text for the code.
  void AddErrorCode(int code, std::string_view reason = {});
  base::Result<ErrorCode> GetErrorCode() const;
  void AddUnknownAttributes(std::span<const std::uint16_t> types);
  base::Result<std::vector<std::uint16_t>> GetUnknownAttributes() const;
  void AddChannelNumber(std::uint16_t channel);
  base::Result<std::uint16_t> GetChannelNumber() const;
  // REQUESTED-TRANSPORT: the IP protocol number (17 for UDP).
  void AddRequestedTransport(std::uint8_t protocol);
  base::Result<std::uint8_t> GetRequestedTransport() const;
  void AddData(ByteView data) { Add(attr::kData, data); }
  base::Result<Bytes> GetData() const;

  // Comprehension-required attribute types not in known (for a 420 answer).
  std::vector<std::uint16_t> UnknownRequired(std::span<const std::uint16_t> known) const;

  friend bool operator==(const Message&, const Message&) = default;
};

// The reason texts RFC 8489 and RFC 8656 suggest ("Bad Request", "Unauthorized", ...).
std::string_view DefaultReason(int code);

// The message on the wire: attributes padded to 4 bytes with the padding byte,
// MESSAGE-INTEGRITY (HMAC-SHA1 with the key) when a key is given, FINGERPRINT when
// asked. Attributes of type MESSAGE-INTEGRITY or FINGERPRINT in m are skipped.
Bytes Encode(const Message& m, std::optional<ByteView> integrity_key = std::nullopt, bool fingerprint = false,
             std::uint8_t padding = 0);

// Reads one whole STUN message (a datagram, or one frame cut from a stream).
// Refuses anything malformed: truncation, a length that disagrees with the size,
// bad attribute lengths or missing padding, a wrong FINGERPRINT, attributes after
// FINGERPRINT. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored.
base::Result<Message> Decode(ByteView data);

// Checks MESSAGE-INTEGRITY of a raw message with the key.
extern const base::Error ErrNoIntegrity;        // no MESSAGE-INTEGRITY attribute
extern const base::Error ErrIntegrityMismatch;  // present but wrong
base::Result<void> CheckIntegrity(ByteView raw, ByteView key);

// Short-term credential key: the password's bytes.
Bytes ShortTermKey(std::string_view password);
// Long-term credential key: MD5("user:realm:password").
Bytes LongTermKey(std::string_view user, std::string_view realm, std::string_view password);

// Whether a datagram is a STUN message (first byte 0..3, magic cookie, length matching
// the size), for demultiplexing STUN from DTLS, RTP and ChannelData.
bool LooksLikeStun(ByteView data);

// TURN ChannelData (RFC 8656): channel 0x4000..0x4FFF, 16-bit length, data; padded to
// 4 bytes over streams (TCP/TLS), optional padding over UDP.
inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x4FFF;
struct ChannelData {
  std::uint16_t channel = kMinChannel;
  Bytes data;
  friend bool operator==(const ChannelData&, const ChannelData&) = default;
};
bool LooksLikeChannelData(ByteView data);
Bytes EncodeChannelData(const ChannelData& cd, bool pad);
// One whole ChannelData message; bytes past the data may only be its padding.
base::Result<ChannelData> DecodeChannelData(ByteView data);

// For a stream carrying STUN messages and ChannelData back to back: the size of the
// frame at the start of buffered (ChannelData counted with its padding), or nullopt
// while too few bytes are there to tell. Fails for bytes that are neither.
base::Result<std::optional<std::size_t>> StreamFrameSize(ByteView buffered);

}  // namespace fernlight::webrtc::stun
