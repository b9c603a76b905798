// Session descriptions (RFC 8866) as a browser offers them: the lines, the
// attributes an answerer acts on in typed form, and everything else kept as it
// came so that a description read and written again still carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::webrtc {

enum class Direction : std::uint8_t { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view DirectionName(Direction d);
std::optional<Direction> ParseDirection(std::string_view name);

// The DTLS role attribute (RFC 4145 / RFC 8842).
enum class SetupRole : std::uint8_t { kActpass, kActive, kPassive, kHoldconn };
std::string_view SetupRoleName(SetupRole r);

// Any line that is neither "a=" nor one of the typed ones ("i=", "u=", "b=", "k=", ...).
struct SdpLine {
  char type = 0;
  std::string value;
  friend bool operator==(const SdpLine&, const SdpLine&) = default;
};

// An attribute kept as it came: "a=name" (no value) or "a=name:value".
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

// "o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>"
struct Origin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
  friend bool operator==(const Origin&, const Origin&) = default;
};

// "c=<nettype> <addrtype> <connection-address>"
struct Connection {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  friend bool operator==(const Connection&, const Connection&) = default;
};

// "a=group:<semantics> <mid> ..."
struct Group {
  std::string semantics;
  std::vector<std::string> mids;
  friend bool operator==(const Group&, const Group&) = default;
};

// "a=fingerprint:<hash function> <colon-separated hex bytes>" (RFC 8122).
struct Fingerprint {
  std::string algorithm;  // as written ("sha-256")
  std::string value;      // as written ("AB:01:...")
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// "a=rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]"
struct RtpMap {
  int payload_type = 0;
  std::string encoding;  // as written: "H264", "opus"
  std::uint32_t clock_rate = 0;
  int channels = 0;  // 0 when not given
  friend bool operator==(const RtpMap&, const RtpMap&) = default;
};

// "a=fmtp:<payload type> <parameters>"
struct Fmtp {
  int payload_type = 0;
  std::string parameters;
  friend bool operator==(const Fmtp&, const Fmtp&) = default;
};

inline constexpr int kAnyPayloadType = -1;  // "a=rtcp-fb:* ..."

// "a=rtcp-fb:<payload type or *> <type> [<parameter>]" (RFC 4585).
struct RtcpFb {
  int payload_type = kAnyPayloadType;
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir", or empty
  friend bool operator==(const RtcpFb&, const RtcpFb&) = default;
};

// "a=extmap:<id>[/<direction>] <uri> [<extension attributes>]" (RFC 8285).
struct ExtMap {
  int id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;
  friend bool operator==(const ExtMap&, const ExtMap&) = default;
};

// "a=msid:<stream id> [<track id>]" (RFC 8830).
struct Msid {
  std::string stream;
  std::string track;  // may be empty
  friend bool operator==(const Msid&, const Msid&) = default;
};

// "a=ssrc:<ssrc> <attribute>[:<value>]" (RFC 5576).
struct SsrcAttribute {
  std::uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid", ...
  std::optional<std::string> value;
  friend bool operator==(const SsrcAttribute&, const SsrcAttribute&) = default;
};

// "a=ssrc-group:<semantics> <ssrc> ..."
struct SsrcGroup {
  std::string semantics;
  std::vector<std::uint32_t> ssrcs;
  friend bool operator==(const SsrcGroup&, const SsrcGroup&) = default;
};

// "a=sctpmap:<port> <protocol> [<streams>]", the data channel's form before RFC 8841.
struct SctpMap {
  std::uint16_t port = 0;
  std::string protocol;  // "webrtc-datachannel"
  std::optional<std::uint32_t> streams;
  friend bool operator==(const SctpMap&, const SctpMap&) = default;
};

// The transport attributes that may stand at session or at media level.
struct TransportAttributes {
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;  // "trickle", ...
  std::vector<Fingerprint> fingerprints;
  std::optional<SetupRole> setup;
  bool end_of_candidates = false;
  friend bool operator==(const TransportAttributes&, const TransportAttributes&) = default;
};

// One "m=" section and the lines below it.
struct MediaDescription {
  std::string media;  // "video", "audio", "application", ...
  std::uint16_t port = 9;
  std::optional<std::uint32_t> port_count;  // "m=video 9/2 ..."
  std::string protocol;                     // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;         // payload types, or "webrtc-datachannel"
  std::vector<SdpLine> lines;               // i=, b=, k= in their order
  std::vector<Connection> connections;      // c= lines

  std::optional<std::string> mid;
  std::optional<Direction> direction;
  TransportAttributes transport;
  bool bundle_only = false;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<RtpMap> rtpmaps;
  std::vector<Fmtp> fmtps;
  std::vector<RtcpFb> rtcp_fbs;
  std::vector<ExtMap> extmaps;
  std::vector<Msid> msids;
  std::vector<SsrcAttribute> ssrcs;
  std::vector<SsrcGroup> ssrc_groups;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
  std::vector<SctpMap> sctpmaps;
  std::vector<std::string> candidates;   // raw, each "candidate:..."
  std::vector<SdpAttribute> attributes;  // every other attribute, in order

  // Whether the formats are RTP payload types (an "RTP/" protocol).
  bool IsRtp() const;
  const RtpMap* FindRtpMap(int payload_type) const;
  const Fmtp* FindFmtp(int payload_type) const;
  // Feedback for this payload type, "*" entries included.
  std::vector<RtcpFb> FeedbackFor(int payload_type) const;

  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

struct SessionDescription {
  Origin origin;
  std::string session_name = "-";
  std::vector<SdpLine> lines;                // i=, u=, e=, p=, b=, z=, k=, r= in their order
  std::optional<Connection> connection;      // session-level c=
  std::vector<std::string> times = {"0 0"};  // t= lines
  std::vector<Group> groups;
  bool ice_lite = false;
  std::optional<Direction> direction;  // session-level default for the sections
  TransportAttributes transport;
  std::vector<ExtMap> extmaps;
  std::vector<SdpAttribute> attributes;
  std::vector<MediaDescription> media;

  // The first group with these semantics ("BUNDLE"), compared regardless of case.
  const Group* FindGroup(std::string_view semantics) const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// Reads a description. Lines end with CRLF or LF; the first must be "v=0", "o="
// and "s=" must be present; every line must be "<letter>=<value>" of a type
// allowed where it stands, and the typed attributes must be well formed. A fault
// gives an error that names the line by number and text.
base::Result<SessionDescription> ParseSDP(std::string_view text);

// The description as text with CRLF line ends, in the usual order of RFC 8866.
// What ParseSDP reads from this text equals d for any d that ParseSDP gave.
std::string WriteSDP(const SessionDescription& d);

// Format parameters "a=1;b=2" as name/value pairs (names as written, white
// space around each pair trimmed; a pair without "=" has an empty value).
std::vector<std::pair<std::string, std::string>> ParseFmtpParameters(std::string_view parameters);
// The value of the parameter named name (compared regardless of case), if any.
std::optional<std::string> FmtpParameter(std::string_view parameters, std::string_view name);

// Checks a fingerprint value: two hex digits per byte, bytes separated by
// colons; with a hash function we know, the byte count must fit it.
base::Result<void> CheckFingerprint(std::string_view algorithm, std::string_view value);

}  // namespace fernlight::webrtc
