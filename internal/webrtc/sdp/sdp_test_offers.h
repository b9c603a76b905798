// Offers as the two viewers we meet write them, for the SDP tests: a Chromium
// offer with receive-only video and sound and a data channel, and an aiortc
// offer with the data channel in its older "DTLS/SCTP" form and every candidate
// already gathered. Both with LF line ends; the tests turn them into CRLF.
// testdata/sdp holds the same texts as seeds for the fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace fernlight::webrtc::testoffers {

inline constexpr std::string_view kChromium = R"sdp(v=0
o=- 8163981257042512134 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
a=extmap-allow-mixed
a=msid-semantic: WMS
m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 98 99 100 101 112 113 116 117 118
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Vq3Z
a=ice-pwd:Lq7vG1mJbN0c9XyT2hKs4pRd
a=ice-options:trickle
a=fingerprint:sha-256 4F:0E:A1:9C:33:7B:52:D8:E6:10:2A:B4:C7:98:5D:EE:01:46:AF:3B:72:C9:1D:88:60:F5:24:9E:B3:07:CA:51
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:toffset
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 urn:3gpp:video-orientation
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type
a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/video-timing
a=extmap:8 http://www.webrtc.org/experiments/rtp-hdrext/color-space
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=recvonly
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:102 H264/90000
a=rtcp-fb:102 goog-remb
a=rtcp-fb:102 transport-cc
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 H264/90000
a=rtcp-fb:104 goog-remb
a=rtcp-fb:104 transport-cc
a=rtcp-fb:104 ccm fir
a=rtcp-fb:104 nack
a=rtcp-fb:104 nack pli
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 H264/90000
a=rtcp-fb:106 goog-remb
a=rtcp-fb:106 transport-cc
a=rtcp-fb:106 ccm fir
a=rtcp-fb:106 nack
a=rtcp-fb:106 nack pli
a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 H264/90000
a=rtcp-fb:108 goog-remb
a=rtcp-fb:108 transport-cc
a=rtcp-fb:108 ccm fir
a=rtcp-fb:108 nack
a=rtcp-fb:108 nack pli
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:127 H264/90000
a=rtcp-fb:127 goog-remb
a=rtcp-fb:127 transport-cc
a=rtcp-fb:127 ccm fir
a=rtcp-fb:127 nack
a=rtcp-fb:127 nack pli
a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=rtpmap:39 H264/90000
a=rtcp-fb:39 goog-remb
a=rtcp-fb:39 transport-cc
a=rtcp-fb:39 ccm fir
a=rtcp-fb:39 nack
a=rtcp-fb:39 nack pli
a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f
a=rtpmap:40 rtx/90000
a=fmtp:40 apt=39
a=rtpmap:98 VP9/90000
a=rtcp-fb:98 goog-remb
a=rtcp-fb:98 transport-cc
a=rtcp-fb:98 ccm fir
a=rtcp-fb:98 nack
a=rtcp-fb:98 nack pli
a=fmtp:98 profile-id=0
a=rtpmap:99 rtx/90000
a=fmtp:99 apt=98
a=rtpmap:100 VP9/90000
a=rtcp-fb:100 goog-remb
a=rtcp-fb:100 transport-cc
a=rtcp-fb:100 ccm fir
a=rtcp-fb:100 nack
a=rtcp-fb:100 nack pli
a=fmtp:100 profile-id=2
a=rtpmap:101 rtx/90000
a=fmtp:101 apt=100
a=rtpmap:112 H264/90000
a=rtcp-fb:112 goog-remb
a=rtcp-fb:112 transport-cc
a=rtcp-fb:112 ccm fir
a=rtcp-fb:112 nack
a=rtcp-fb:112 nack pli
a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f
a=rtpmap:113 rtx/90000
a=fmtp:113 apt=112
a=rtpmap:116 red/90000
a=rtpmap:117 rtx/90000
a=fmtp:117 apt=116
a=rtpmap:118 ulpfec/90000
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Vq3Z
a=ice-pwd:Lq7vG1mJbN0c9XyT2hKs4pRd
a=ice-options:trickle
a=fingerprint:sha-256 4F:0E:A1:9C:33:7B:52:D8:E6:10:2A:B4:C7:98:5D:EE:01:46:AF:3B:72:C9:1D:88:60:F5:24:9E:B3:07:CA:51
a=setup:actpass
a=mid:1
a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=recvonly
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:Vq3Z
a=ice-pwd:Lq7vG1mJbN0c9XyT2hKs4pRd
a=ice-options:trickle
a=fingerprint:sha-256 4F:0E:A1:9C:33:7B:52:D8:E6:10:2A:B4:C7:98:5D:EE:01:46:AF:3B:72:C9:1D:88:60:F5:24:9E:B3:07:CA:51
a=setup:actpass
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)sdp";

inline constexpr std::string_view kAiortc = R"sdp(v=0
o=- 3917046420 3917046420 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0 1
a=msid-semantic:WMS *
m=video 46185 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102
c=IN IP4 127.0.0.1
a=recvonly
a=mid:0
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc-group:FID 2886470401 1123876524
a=ssrc:2886470401 cname:4c3b7d8e-1f2a-4b6c-9d0e-a1b2c3d4e5f6
a=ssrc:1123876524 cname:4c3b7d8e-1f2a-4b6c-9d0e-a1b2c3d4e5f6
a=rtpmap:97 VP8/90000
a=rtcp-fb:97 nack
a=rtcp-fb:97 nack pli
a=rtcp-fb:97 goog-remb
a=rtpmap:98 rtx/90000
a=fmtp:98 apt=97
a=rtpmap:99 H264/90000
a=rtcp-fb:99 nack
a=rtcp-fb:99 nack pli
a=rtcp-fb:99 goog-remb
a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:100 rtx/90000
a=fmtp:100 apt=99
a=rtpmap:101 H264/90000
a=rtcp-fb:101 nack
a=rtcp-fb:101 nack pli
a=rtcp-fb:101 goog-remb
a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:102 rtx/90000
a=fmtp:102 apt=101
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=candidate:6815297761cdc2a0c1dd7f7a9d0b8e1c 1 udp 2130706431 127.0.0.1 46185 typ host
a=candidate:a1f4c9e03b3f8d2c7e5d9b1a4c6e8f02 1 udp 1694498815 203.0.113.7 46185 typ srflx raddr 127.0.0.1 rport 46185
a=end-of-candidates
a=ice-ufrag:kQ7d
a=ice-pwd:9bF2xWq4LmZt0sRv8nYcPa
a=fingerprint:sha-256 A3:5C:19:E2:77:0B:D4:8F:62:C1:3E:90:AB:54:F7:2D:18:6A:C5:09:E3:71:BD:46:8C:2F:95:D0:3B:E8:61:7A
a=fingerprint:sha-384 0D:7E:C2:58:91:3A:F4:6B:20:E9:85:1C:D7:43:AE:0F:B6:69:32:C8:5D:17:E0:A4:8B:F1:2E:96:4C:03:DA:75:B9:1F:68:C4:27:83:E5:0A:5F:D2:3C:99:B0:46:71:EC
a=fingerprint:sha-512 5E:B0:23:C7:8A:14:F9:6D:31:E2:47:9C:0B:D8:65:AF:12:7C:E3:58:A9:04:BD:6F:90:21:C5:3E:78:DB:46:0A:F1:67:2C:93:5B:E8:0D:A4:71:36:CF:89:12:4E:B7:60:DA:3F:95:08:CC:71:2E:B4:5A:E6:83:19:F0:4D:A7:2B
a=setup:actpass
m=application 46185 DTLS/SCTP 5000
c=IN IP4 127.0.0.1
a=mid:1
a=sctpmap:5000 webrtc-datachannel 65535
a=max-message-size:65536
a=candidate:6815297761cdc2a0c1dd7f7a9d0b8e1c 1 udp 2130706431 127.0.0.1 46185 typ host
a=candidate:a1f4c9e03b3f8d2c7e5d9b1a4c6e8f02 1 udp 1694498815 203.0.113.7 46185 typ srflx raddr 127.0.0.1 rport 46185
a=end-of-candidates
a=ice-ufrag:kQ7d
a=ice-pwd:9bF2xWq4LmZt0sRv8nYcPa
a=fingerprint:sha-256 A3:5C:19:E2:77:0B:D4:8F:62:C1:3E:90:AB:54:F7:2D:18:6A:C5:09:E3:71:BD:46:8C:2F:95:D0:3B:E8:61:7A
a=fingerprint:sha-384 0D:7E:C2:58:91:3A:F4:6B:20:E9:85:1C:D7:43:AE:0F:B6:69:32:C8:5D:17:E0:A4:8B:F1:2E:96:4C:03:DA:75:B9:1F:68:C4:27:83:E5:0A:5F:D2:3C:99:B0:46:71:EC
a=fingerprint:sha-512 5E:B0:23:C7:8A:14:F9:6D:31:E2:47:9C:0B:D8:65:AF:12:7C:E3:58:A9:04:BD:6F:90:21:C5:3E:78:DB:46:0A:F1:67:2C:93:5B:E8:0D:A4:71:36:CF:89:12:4E:B7:60:DA:3F:95:08:CC:71:2E:B4:5A:E6:83:19:F0:4D:A7:2B
a=setup:actpass
)sdp";

// The text with every LF made CRLF, as SDP is sent.
inline std::string CRLF(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace fernlight::webrtc::testoffers
