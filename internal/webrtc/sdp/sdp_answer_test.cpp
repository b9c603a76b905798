#include "internal/webrtc/sdp/sdp_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "internal/webrtc/sdp/sdp_test_offers.h"

namespace fernlight::webrtc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kOurPrint =
    "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9";

AnswerOptions Options() {
  AnswerOptions o;
  o.ice_ufrag = "Fl1x";
  o.ice_pwd = "abcdefghijklmnopqrstuv";
  o.fingerprint = std::string(kOurPrint);
  o.send_video = true;
  o.send_audio = true;
  o.video_ssrc = 305419896;
  o.audio_ssrc = 2271560481;
  o.cname = "fernlight";
  o.session_id = 42;
  return o;
}

using testoffers::CRLF;

// The text with every occurrence of from replaced.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The text with the n-th occurrence (from 0) of from replaced.
std::string ReplaceNth(std::string text, std::string_view from, std::string_view to, int n) {
  size_t at = text.find(from);
  for (; at != std::string::npos && n > 0; --n) at = text.find(from, at + 1);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

base::Result<Answer> AnswerText(std::string_view offer, const AnswerOptions& o = Options()) {
  auto d = ParseSDP(offer);
  if (!d) return base::Fail(d.error());
  return BuildAnswer(*d, o);
}

Answer MustAnswer(std::string_view offer, const AnswerOptions& o = Options()) {
  auto a = AnswerText(offer, o);
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : Answer{};
}

TEST(BuildAnswer, ChromiumOffer) {
  const Answer a = MustAnswer(CRLF(testoffers::kChromium));
  const std::string want = CRLF(R"(v=0
o=- 42 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
m=video 9 UDP/TLS/RTP/SAVPF 108
c=IN IP4 0.0.0.0
a=ice-ufrag:Fl1x
a=ice-pwd:abcdefghijklmnopqrstuv
a=ice-options:trickle
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=setup:active
a=mid:0
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=sendonly
a=msid:vor-screen screen
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:108 H264/90000
a=rtcp-fb:108 nack
a=rtcp-fb:108 nack pli
a=rtcp-fb:108 ccm fir
a=rtcp-fb:108 goog-remb
a=rtcp-fb:108 transport-cc
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=ssrc:305419896 cname:fernlight
a=ssrc:305419896 msid:vor-screen screen
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=ice-ufrag:Fl1x
a=ice-pwd:abcdefghijklmnopqrstuv
a=ice-options:trickle
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=setup:active
a=mid:1
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendonly
a=msid:vor-sound sound
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1
a=ssrc:2271560481 cname:fernlight
a=ssrc:2271560481 msid:vor-sound sound
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:Fl1x
a=ice-pwd:abcdefghijklmnopqrstuv
a=ice-options:trickle
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=setup:active
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)");
  EXPECT_EQ(a.sdp, want);
  auto again = ParseSDP(a.sdp);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, a.description);

  EXPECT_EQ(a.remote_ice_ufrag, "Vq3Z");
  EXPECT_EQ(a.remote_ice_pwd, "Lq7vG1mJbN0c9XyT2hKs4pRd");
  EXPECT_TRUE(a.remote_trickle);
  EXPECT_FALSE(a.remote_ice_lite);
  EXPECT_THAT(a.remote_fingerprints,
              ElementsAre(Fingerprint{
                  "sha-256",
                  "4F:0E:A1:9C:33:7B:52:D8:E6:10:2A:B4:C7:98:5D:EE:01:46:AF:3B:72:C9:1D:88:60:F5:24:9E:B3:07:CA:51"}));
  EXPECT_EQ(a.remote_setup, SetupRole::kActpass);
  EXPECT_EQ(a.local_setup, SetupRole::kActive);
  EXPECT_TRUE(a.remote_candidates.empty());
  EXPECT_FALSE(a.remote_end_of_candidates);
  EXPECT_EQ(a.transport_mid, "0");
  EXPECT_EQ(a.transport_mline_index, 0);

  ASSERT_EQ(a.media.size(), 3u);
  const NegotiatedMedia* v = a.Video();
  ASSERT_EQ(v, &a.media[0]);
  EXPECT_EQ(v->mid, "0");
  EXPECT_TRUE(v->Sending());
  EXPECT_EQ(v->direction, Direction::kSendOnly);
  EXPECT_EQ(v->payload_type, 108);
  EXPECT_EQ(v->ssrc, 305419896u);
  EXPECT_TRUE(v->rtcp_rsize);
  EXPECT_EQ(v->feedback.size(), 5u);
  EXPECT_EQ(v->ExtensionId(kExtTransportWideCC), 4);
  EXPECT_EQ(v->ExtensionId(kExtSdesMid), 9);
  EXPECT_EQ(v->ExtensionId(kExtRtpStreamId), 10);
  EXPECT_EQ(v->ExtensionId(kExtRepairedRtpStreamId), 11);
  EXPECT_EQ(v->ExtensionId("urn:ietf:params:rtp-hdrext:toffset"), 0);

  const NegotiatedMedia* s = a.Audio();
  ASSERT_EQ(s, &a.media[1]);
  EXPECT_EQ(s->payload_type, 111);
  EXPECT_EQ(s->ssrc, 2271560481u);
  EXPECT_THAT(s->feedback, ElementsAre(RtcpFeedback{"transport-cc", ""}));
  EXPECT_THAT(s->extensions, ElementsAre(NegotiatedExtension{4, std::string(kExtTransportWideCC)},
                                         NegotiatedExtension{9, std::string(kExtSdesMid)}));

  const NegotiatedMedia* dc = a.Data();
  ASSERT_EQ(dc, &a.media[2]);
  EXPECT_EQ(dc->sctp_port, 5000);
  EXPECT_EQ(dc->remote_sctp_port, 5000);
  EXPECT_EQ(dc->max_message_size, 262144u);
  EXPECT_EQ(dc->remote_max_message_size, 262144u);
  EXPECT_FALSE(dc->legacy_sctp);
}

TEST(BuildAnswer, AiortcOffer) {
  AnswerOptions o = Options();
  o.send_audio = false;
  o.max_message_size = 1 << 20;
  const Answer a = MustAnswer(CRLF(testoffers::kAiortc), o);
  EXPECT_THAT(a.sdp, HasSubstr("\r\na=group:BUNDLE 0 1\r\n"));
  EXPECT_THAT(a.sdp, HasSubstr("\r\nm=video 9 UDP/TLS/RTP/SAVPF 101\r\n"));
  EXPECT_THAT(a.sdp, HasSubstr("\r\nm=application 9 DTLS/SCTP 5000\r\n"));
  EXPECT_THAT(a.sdp, HasSubstr("\r\na=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:1048576\r\n"));
  EXPECT_THAT(a.sdp, ::testing::Not(HasSubstr("a=sctp-port")));

  const NegotiatedMedia* v = a.Video();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->payload_type, 101);  // 42e01f; 99 is plain baseline
  // aiortc asks for no transport-wide feedback and knows only the mid extension.
  EXPECT_THAT(v->feedback,
              ElementsAre(RtcpFeedback{"nack", ""}, RtcpFeedback{"nack", "pli"}, RtcpFeedback{"goog-remb", ""}));
  EXPECT_THAT(v->extensions, ElementsAre(NegotiatedExtension{1, std::string(kExtSdesMid)}));
  EXPECT_FALSE(v->rtcp_rsize);

  const NegotiatedMedia* dc = a.Data();
  ASSERT_NE(dc, nullptr);
  EXPECT_TRUE(dc->legacy_sctp);
  EXPECT_EQ(dc->remote_sctp_port, 5000);
  EXPECT_EQ(dc->remote_max_message_size, 65536u);
  EXPECT_EQ(dc->max_message_size, 1u << 20);

  EXPECT_EQ(a.remote_ice_ufrag, "kQ7d");
  EXPECT_FALSE(a.remote_trickle);
  EXPECT_TRUE(a.remote_end_of_candidates);
  EXPECT_EQ(a.remote_fingerprints.size(), 3u);
  EXPECT_EQ(a.remote_fingerprints[1].algorithm, "sha-384");
  // The same two candidates stand in both sections.
  EXPECT_THAT(a.remote_candidates,
              ElementsAre("candidate:6815297761cdc2a0c1dd7f7a9d0b8e1c 1 udp 2130706431 127.0.0.1 46185 typ host",
                          "candidate:a1f4c9e03b3f8d2c7e5d9b1a4c6e8f02 1 udp 1694498815 203.0.113.7 46185 typ srflx "
                          "raddr 127.0.0.1 rport 46185"));
  auto again = ParseSDP(a.sdp);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, a.description);
}

TEST(BuildAnswer, SectionsWithTransportsOfTheirOwn) {
  // Before it knows that we bundle, an offerer may give each section its own ICE
  // transport: ours is the tagged section's, and only its candidates count.
  std::string offer = ReplaceNth(CRLF(testoffers::kAiortc), "a=ice-ufrag:kQ7d", "a=ice-ufrag:Zz99", 1);
  offer = ReplaceNth(offer, "127.0.0.1 46185 typ host", "127.0.0.1 46999 typ host", 1);
  AnswerOptions o = Options();
  o.send_audio = false;
  const Answer a = MustAnswer(offer, o);
  EXPECT_EQ(a.remote_ice_ufrag, "kQ7d");
  ASSERT_NE(a.Data(), nullptr);
  EXPECT_TRUE(a.Data()->accepted);
  for (const std::string& c : a.remote_candidates) EXPECT_EQ(c.find("46999"), std::string::npos) << c;
  EXPECT_EQ(a.remote_candidates.size(), 2u);
}

TEST(BuildAnswer, UnwantedMediaIsRejected) {
  const std::string offer = CRLF(testoffers::kChromium);
  {
    AnswerOptions o = Options();
    o.send_audio = false;
    const Answer a = MustAnswer(offer, o);
    EXPECT_THAT(a.sdp, HasSubstr("\r\na=group:BUNDLE 0 2\r\n"));
    EXPECT_THAT(
        a.sdp,
        HasSubstr("\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\nm="));
    EXPECT_EQ(a.Audio(), nullptr);
    EXPECT_FALSE(a.media[1].accepted);
    EXPECT_EQ(a.media[1].mid, "1");
    EXPECT_EQ(a.media[1].kind, MediaKind::kAudio);
  }
  {
    AnswerOptions o = Options();
    o.send_video = false;
    o.send_audio = false;
    o.cname.clear();
    const Answer a = MustAnswer(offer, o);
    EXPECT_THAT(a.sdp, HasSubstr("\r\na=group:BUNDLE 2\r\n"));
    EXPECT_EQ(a.Video(), nullptr);
    EXPECT_NE(a.Data(), nullptr);
    EXPECT_EQ(a.transport_mid, "2");
    EXPECT_EQ(a.transport_mline_index, 2);
  }
}

// A bundled offer with one video section (its lines given) and a data channel.
std::string VideoOffer(std::string_view video_lines, std::string_view bundle = "v d") {
  return fmt::format(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE {}\r\n"
      "a=ice-ufrag:uf12\r\na=ice-pwd:pw34567890123456789012\r\n"
      "a=fingerprint:sha-256 {}\r\na=setup:actpass\r\n"
      "{}"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\n",
      bundle, kOurPrint, video_lines);
}

std::string H264Section(std::string_view fmtp, std::string_view extra = "a=recvonly\r\na=rtcp-mux\r\n") {
  return fmt::format(
      "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\na=mid:v\r\n{}a=rtpmap:100 VP8/90000\r\n"
      "a=rtpmap:101 H264/90000\r\na=fmtp:101 {}\r\n",
      extra, fmtp);
}

TEST(BuildAnswer, ChoosesH264) {
  struct Case {
    const char* name;
    std::string fmtp;
    int want;  // -1: the section is rejected
  };
  const Case cases[] = {
      {"42e01f", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 101},
      {"upper-case hex", "packetization-mode=1;profile-level-id=42E01F", 101},
      {"constraint_set1 only", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42401f", 101},
      {"42c0", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c01f", 101},
      {"main with constraint_set0", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d801f", 101},
      {"higher level without asymmetry", "packetization-mode=1;profile-level-id=42e028", 101},
      {"lower level with asymmetry", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e00b", 101},
      {"lower level without asymmetry", "packetization-mode=1;profile-level-id=42e00b", -1},
      {"plain baseline", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", -1},
      {"main", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", -1},
      {"high", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f", -1},
      {"mode 0", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", -1},
      {"no mode", "level-asymmetry-allowed=1;profile-level-id=42e01f", -1},
      {"no profile-level-id", "level-asymmetry-allowed=1;packetization-mode=1", -1},
      {"bad profile-level-id", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = MustAnswer(VideoOffer(H264Section(c.fmtp)));
    ASSERT_EQ(a.media.size(), 2u);
    EXPECT_EQ(a.media[0].accepted, c.want >= 0);
    EXPECT_EQ(a.media[0].payload_type, c.want);
    if (c.want < 0) {
      EXPECT_THAT(a.sdp, HasSubstr("m=video 0 UDP/TLS/RTP/SAVPF 100 101\r\n"));
    }
  }
}

TEST(BuildAnswer, PrefersExactly42e01f) {
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\na=mid:v\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:100 H264/90000\r\na=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c01f\r\n"
      "a=rtpmap:101 h264/90000\r\na=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtcp-fb:* nack\r\na=rtcp-fb:101 ccm fir\r\na=rtcp-fb:100 goog-remb\r\n";
  const Answer a = MustAnswer(VideoOffer(video));
  ASSERT_NE(a.Video(), nullptr);
  EXPECT_EQ(a.Video()->payload_type, 101);
  EXPECT_THAT(a.Video()->feedback, ElementsAre(RtcpFeedback{"nack", ""}, RtcpFeedback{"ccm", "fir"}));
}

TEST(BuildAnswer, Sections) {
  const std::string good = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  struct Case {
    const char* name;
    std::string offer;
    bool accepted;
    Direction direction;
  };
  const Case cases[] = {
      {"recvonly", VideoOffer(H264Section(good)), true, Direction::kSendOnly},
      {"sendrecv", VideoOffer(H264Section(good, "a=sendrecv\r\na=rtcp-mux\r\n")), true, Direction::kSendOnly},
      {"no direction means sendrecv", VideoOffer(H264Section(good, "a=rtcp-mux\r\n")), true, Direction::kSendOnly},
      {"sendonly", VideoOffer(H264Section(good, "a=sendonly\r\na=rtcp-mux\r\n")), true, Direction::kInactive},
      {"inactive", VideoOffer(H264Section(good, "a=inactive\r\na=rtcp-mux\r\n")), true, Direction::kInactive},
      {"without rtcp-mux", VideoOffer(H264Section(good, "a=recvonly\r\n")), false, Direction::kInactive},
      {"not bundled", VideoOffer(H264Section(good), "d"), false, Direction::kInactive},
      {"unencrypted", Replace(VideoOffer(H264Section(good)), "UDP/TLS/RTP/SAVPF", "RTP/AVPF"), false,
       Direction::kInactive},
      {"port 0", Replace(VideoOffer(H264Section(good)), "m=video 9", "m=video 0"), false, Direction::kInactive},
      {"bundle-only",
       Replace(VideoOffer(H264Section(good, "a=bundle-only\r\na=recvonly\r\na=rtcp-mux\r\n")), "m=video 9",
               "m=video 0"),
       true, Direction::kSendOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = MustAnswer(c.offer);
    ASSERT_EQ(a.media.size(), 2u);
    EXPECT_EQ(a.media[0].accepted, c.accepted);
    EXPECT_EQ(a.media[0].direction, c.direction);
    EXPECT_EQ(a.media[0].Sending(), c.direction == Direction::kSendOnly);
    EXPECT_EQ(a.media[0].ssrc, c.direction == Direction::kSendOnly ? 305419896u : 0u);
    EXPECT_EQ(a.sdp.find("a=ssrc:") != std::string::npos, c.direction == Direction::kSendOnly);
    EXPECT_TRUE(a.media[1].accepted);
    auto again = ParseSDP(a.sdp);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->media[0].port, c.accepted ? 9 : 0);
  }
}

TEST(BuildAnswer, OneSectionOfEachKind) {
  const std::string good = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  std::string second = H264Section(good);
  second = Replace(second, "a=mid:v", "a=mid:w");
  std::string offer = VideoOffer(
      H264Section(good) + second + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:e\r\n", "v w e d");
  const Answer a = MustAnswer(offer);
  ASSERT_EQ(a.media.size(), 4u);
  EXPECT_TRUE(a.media[0].accepted);
  EXPECT_FALSE(a.media[1].accepted);
  EXPECT_TRUE(a.media[2].accepted);
  EXPECT_FALSE(a.media[3].accepted);
  EXPECT_THAT(a.description.groups[0].mids, ElementsAre("v", "e"));
}

TEST(BuildAnswer, ExtensionDirections) {
  const std::string video =
      H264Section("packetization-mode=1;profile-level-id=42e01f",
                  "a=recvonly\r\na=rtcp-mux\r\n"
                  "a=extmap:3/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                  "a=extmap:5/sendonly urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
                  "a=extmap:6/sendrecv urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n");
  // A session-level extmap applies to every section.
  const std::string offer = Replace(VideoOffer(video), "a=setup:actpass\r\n",
                                    "a=setup:actpass\r\na=extmap:7 " + std::string(kExtTransportWideCC) + "\r\n");
  const Answer a = MustAnswer(offer);
  ASSERT_EQ(a.description.media.size(), 2u);
  EXPECT_THAT(a.description.media[0].extmaps,
              ElementsAre(ExtMap{3, Direction::kSendOnly, std::string(kExtSdesMid), ""},
                          ExtMap{6, Direction::kSendRecv, std::string(kExtRepairedRtpStreamId), ""},
                          ExtMap{7, std::nullopt, std::string(kExtTransportWideCC), ""}));
  EXPECT_EQ(a.Video()->ExtensionId(kExtRtpStreamId), 0);
}

TEST(BuildAnswer, Refusals) {
  const std::string chromium = CRLF(testoffers::kChromium);
  struct Case {
    const char* name;
    std::string offer;
    std::string want;
  };
  const Case cases[] = {
      {"no BUNDLE", Replace(chromium, "a=group:BUNDLE 0 1 2\r\n", ""), "the offer bundles nothing (no a=group:BUNDLE)"},
      {"empty BUNDLE", Replace(chromium, "a=group:BUNDLE 0 1 2\r\n", "a=group:BUNDLE\r\n"),
       "the offer bundles nothing"},
      {"other group only", Replace(chromium, "a=group:BUNDLE 0 1 2", "a=group:LS 0 1"), "the offer bundles nothing"},
      {"unknown mid in BUNDLE", Replace(chromium, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 1 2 7"),
       "the BUNDLE group names mid \"7\", which no section has"},
      {"two sections with one mid", Replace(chromium, "a=mid:2", "a=mid:1"), "two media sections have mid \"1\""},
      {"all bundled at port 0",
       Replace(Replace(chromium, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0"), "m=video 9", "m=video 0"),
       "every bundled media section of the offer has port 0"},
      {"no ice-ufrag", Replace(chromium, "a=ice-ufrag:Vq3Z\r\n", ""), "the offer has no ice-ufrag"},
      {"no ice-pwd", Replace(chromium, "a=ice-pwd:Lq7vG1mJbN0c9XyT2hKs4pRd\r\n", ""), "the offer has no ice-pwd"},
      {"no fingerprint", Replace(chromium, "a=fingerprint:sha-256", "a=x-fingerprint:sha-256"),
       "the offer has no fingerprint"},
      {"unknown hash", Replace(chromium, "a=fingerprint:sha-256", "a=fingerprint:sha3-256"),
       "the offer's fingerprint uses \"sha3-256\", a hash function we do not know"},
      {"setup active", Replace(chromium, "a=setup:actpass", "a=setup:active"),
       "the offer's a=setup:active leaves us no DTLS role: we are the DTLS client and need actpass or passive"},
      {"setup holdconn", Replace(chromium, "a=setup:actpass", "a=setup:holdconn"),
       "a=setup:holdconn leaves us no DTLS role"},
      {"no setup", Replace(chromium, "a=setup:actpass\r\n", ""), "the offer has no a=setup (DTLS role)"},
      {"nothing usable",
       Replace(Replace(chromium, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 1"), "m=application 9", "m=application 0"),
       "the offer has no media section we can answer"},
  };
  AnswerOptions o = Options();
  o.send_audio = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AnswerText(c.offer, o);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

TEST(BuildAnswer, TransportAttributesAtSessionLevelOrPassive) {
  // Transport attributes at session level serve every section; passive is fine too.
  const std::string offer = VideoOffer(H264Section("packetization-mode=1;profile-level-id=42e01f"));
  const Answer a = MustAnswer(Replace(offer, "a=setup:actpass", "a=setup:passive"));
  EXPECT_EQ(a.remote_ice_ufrag, "uf12");
  EXPECT_EQ(a.remote_setup, SetupRole::kPassive);
  // The offer wrote the hex in lower case; the answer hands it on in upper case.
  EXPECT_EQ(a.remote_fingerprints[0].value,
            "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9");
  // A section's own credentials agree with the session's: still one transport.
  const Answer b = MustAnswer(Replace(offer, "a=mid:v\r\n", "a=mid:v\r\na=ice-ufrag:uf12\r\n"));
  EXPECT_TRUE(b.media[0].accepted);
}

TEST(BuildAnswer, BadOptions) {
  struct Case {
    const char* name;
    void (*change)(AnswerOptions&);
    const char* want;
  };
  const Case cases[] = {
      {"short ufrag", [](AnswerOptions& o) { o.ice_ufrag = "abc"; }, "ice_ufrag"},
      {"ufrag with a blank", [](AnswerOptions& o) { o.ice_ufrag = "ab cd"; }, "ice_ufrag"},
      {"short pwd", [](AnswerOptions& o) { o.ice_pwd = "abc"; }, "ice_pwd"},
      {"no fingerprint", [](AnswerOptions& o) { o.fingerprint.clear(); }, "fingerprint"},
      {"short fingerprint", [](AnswerOptions& o) { o.fingerprint = "AB:CD"; }, "32 bytes"},
      {"no hash name", [](AnswerOptions& o) { o.fingerprint_algorithm.clear(); }, "hash function"},
      {"no cname", [](AnswerOptions& o) { o.cname.clear(); }, "cname"},
      {"no video SSRC", [](AnswerOptions& o) { o.video_ssrc = 0; }, "video needs"},
      {"track with a blank", [](AnswerOptions& o) { o.audio_track = "a b"; }, "sound needs"},
      {"shared SSRC", [](AnswerOptions& o) { o.audio_ssrc = o.video_ssrc; }, "share an SSRC"},
      {"line break in fmtp", [](AnswerOptions& o) { o.codecs.video_fmtp += "\r\na=evil"; }, "line break"},
  };
  const std::string offer = CRLF(testoffers::kChromium);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerOptions o = Options();
    c.change(o);
    auto got = AnswerText(offer, o);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("answer options: "));
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace fernlight::webrtc
