// The answer to a viewer's offer: one bundled transport, a send-only H.264 video
// track and an Opus sound track where the offer has room for them, the data
// channel, and we as the DTLS client. The result says what was agreed so that
// the transport and media layers can be set up from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/webrtc/sdp/sdp.h"

namespace fernlight::webrtc {

inline constexpr std::string_view kExtTransportWideCC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kExtSdesMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kExtRepairedRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir" or empty
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// What we send and how we describe it. The payload type numbers are always the
// offer's own.
struct AnswerCodecs {
  std::string video_fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  std::vector<RtcpFeedback> video_feedback = {
      {"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}, {"transport-cc", ""}};
  std::vector<std::string> video_extensions = {std::string(kExtTransportWideCC), std::string(kExtSdesMid),
                                               std::string(kExtRtpStreamId), std::string(kExtRepairedRtpStreamId)};
  std::string audio_fmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1";
  std::vector<RtcpFeedback> audio_feedback = {{"transport-cc", ""}};
  std::vector<std::string> audio_extensions = {std::string(kExtTransportWideCC), std::string(kExtSdesMid)};
};

struct AnswerOptions {
  std::string ice_ufrag;  // ours: 4 to 256 ICE characters
  std::string ice_pwd;    // ours: 22 to 256 ICE characters
  std::string fingerprint_algorithm = "sha-256";
  std::string fingerprint;  // our certificate's, colon-hex ("AB:01:...")
  bool send_video = true;   // a video track (H.264) where the offer has room
  bool send_audio = false;  // a sound track (Opus) where the offer has room
  std::uint32_t video_ssrc = 0;
  std::uint32_t audio_ssrc = 0;
  std::string cname;
  std::string video_stream = "vor-screen";
  std::string video_track = "screen";
  std::string audio_stream = "vor-sound";
  std::string audio_track = "sound";
  std::uint16_t sctp_port = 5000;           // our SCTP port
  std::uint64_t max_message_size = 262144;  // the largest message we take; 0: no limit
  std::uint64_t session_id = 0;             // for the o= line; the caller picks it at random
  AnswerCodecs codecs;
};

enum class MediaKind : std::uint8_t { kVideo, kAudio, kData, kOther };

struct NegotiatedExtension {
  int id = 0;
  std::string uri;
  friend bool operator==(const NegotiatedExtension&, const NegotiatedExtension&) = default;
};

// One m-line of the offer and what the answer made of it.
struct NegotiatedMedia {
  std::size_t index = 0;  // the m-line's position
  std::string mid;        // may be empty for a rejected section without one
  MediaKind kind = MediaKind::kOther;
  bool accepted = false;                       // false: answered with port 0
  Direction direction = Direction::kInactive;  // ours

  // Video and sound.
  int payload_type = -1;
  std::string fmtp;                    // ours
  std::vector<RtcpFeedback> feedback;  // ours, as the offer also lists it for the payload type
  std::vector<NegotiatedExtension> extensions;
  std::uint32_t ssrc = 0;  // 0 unless we send
  bool rtcp_rsize = false;

  // The data channel.
  std::uint16_t sctp_port = 0;         // ours
  std::uint16_t remote_sctp_port = 0;  // the offer's (5000 when it names none)
  std::uint64_t max_message_size = 0;  // ours: what we take
  // The offer's: what we may send; 65536 when it names none, 0 for no limit.
  std::uint64_t remote_max_message_size = 0;
  bool legacy_sctp = false;  // "DTLS/SCTP" with a=sctpmap

  bool Sending() const { return accepted && (direction == Direction::kSendOnly || direction == Direction::kSendRecv); }
  // The id the answer gives this extension, or 0.
  int ExtensionId(std::string_view uri) const;
};

struct Answer {
  std::string sdp;                     // the answer as text
  SessionDescription description;      // the same, as a description
  std::vector<NegotiatedMedia> media;  // one per offered m-line, in offer order

  // The one bundled transport.
  std::string transport_mid;  // the first accepted section: where candidates belong
  std::uint16_t transport_mline_index = 0;
  std::string remote_ice_ufrag;
  std::string remote_ice_pwd;
  bool remote_ice_lite = false;
  bool remote_trickle = false;                   // the offer lists the "trickle" ICE option
  std::vector<Fingerprint> remote_fingerprints;  // algorithm in lower case, hex in upper case
  SetupRole remote_setup = SetupRole::kActpass;
  SetupRole local_setup = SetupRole::kActive;  // always: we are the DTLS client
  std::vector<std::string> remote_candidates;  // "candidate:..." lines of the bundled sections
  bool remote_end_of_candidates = false;

  // The accepted section of that kind, or nullptr.
  const NegotiatedMedia* Video() const;
  const NegotiatedMedia* Audio() const;
  const NegotiatedMedia* Data() const;
};

// The answer to offer. Refused: an offer that bundles nothing, whose bundled
// sections disagree on the ICE credentials, that lacks ice-ufrag, ice-pwd or a
// fingerprint, whose DTLS role is not actpass or passive, or that has no section
// we can take; options that are incomplete.
//
// H.264: the payload type whose rtpmap is H264/90000 with packetization-mode=1
// and a constrained-baseline profile-level-id (42 with constraint_set1, 4d with
// constraint_set0, 58 with constraint_set0 and 1; profile-level-id absent means
// 420010, plain baseline, and is not taken), whose level lets us send level 3.1:
// level-asymmetry-allowed=1 or a level of 3.1 or more. Exactly 42e01f is
// preferred, otherwise the first such in the offer's format order.
base::Result<Answer> BuildAnswer(const SessionDescription& offer, const AnswerOptions& options);

}  // namespace fernlight::webrtc
