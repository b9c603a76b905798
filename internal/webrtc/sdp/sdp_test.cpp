#include "internal/webrtc/sdp/sdp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/webrtc/sdp/sdp_test_offers.h"

namespace fernlight::webrtc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testoffers::CRLF;

SessionDescription MustParse(std::string_view text) {
  auto d = ParseSDP(text);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : SessionDescription{};
}

TEST(ParseSDP, ChromiumOffer) {
  const SessionDescription d = MustParse(CRLF(testoffers::kChromium));
  EXPECT_EQ(d.origin.session_id, "8163981257042512134");
  EXPECT_EQ(d.origin.address, "127.0.0.1");
  EXPECT_EQ(d.session_name, "-");
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].semantics, "BUNDLE");
  EXPECT_THAT(d.groups[0].mids, ElementsAre("0", "1", "2"));
  EXPECT_EQ(d.FindGroup("bundle"), &d.groups[0]);
  // Attributes the answerer has no use for are kept as they came.
  EXPECT_THAT(d.attributes,
              ElementsAre(SdpAttribute{"extmap-allow-mixed", std::nullopt}, SdpAttribute{"msid-semantic", " WMS"}));
  ASSERT_EQ(d.media.size(), 3u);

  const MediaDescription& v = d.media[0];
  EXPECT_EQ(v.media, "video");
  EXPECT_EQ(v.port, 9);
  EXPECT_EQ(v.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(v.formats.size(), 23u);
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, Direction::kRecvOnly);
  EXPECT_TRUE(v.rtcp_mux);
  EXPECT_TRUE(v.rtcp_rsize);
  EXPECT_EQ(v.transport.ice_ufrag, "Vq3Z");
  EXPECT_EQ(v.transport.ice_pwd, "Lq7vG1mJbN0c9XyT2hKs4pRd");
  EXPECT_THAT(v.transport.ice_options, ElementsAre("trickle"));
  ASSERT_EQ(v.transport.fingerprints.size(), 1u);
  EXPECT_EQ(v.transport.fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(v.transport.setup, SetupRole::kActpass);
  EXPECT_EQ(v.extmaps.size(), 11u);
  EXPECT_EQ(v.extmaps[3],
            (ExtMap{4, std::nullopt, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", ""}));
  ASSERT_NE(v.FindRtpMap(108), nullptr);
  EXPECT_EQ(*v.FindRtpMap(108), (RtpMap{108, "H264", 90000, 0}));
  ASSERT_NE(v.FindFmtp(108), nullptr);
  EXPECT_EQ(v.FindFmtp(108)->parameters, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_THAT(v.FeedbackFor(108),
              ElementsAre(RtcpFb{108, "goog-remb", ""}, RtcpFb{108, "transport-cc", ""}, RtcpFb{108, "ccm", "fir"},
                          RtcpFb{108, "nack", ""}, RtcpFb{108, "nack", "pli"}));
  EXPECT_TRUE(v.FeedbackFor(118).empty());
  EXPECT_THAT(v.attributes, ElementsAre(SdpAttribute{"rtcp", "9 IN IP4 0.0.0.0"}));
  ASSERT_EQ(v.connections.size(), 1u);
  EXPECT_EQ(v.connections[0], Connection{});

  const MediaDescription& a = d.media[1];
  EXPECT_EQ(a.media, "audio");
  EXPECT_EQ(*a.FindRtpMap(111), (RtpMap{111, "opus", 48000, 2}));
  EXPECT_EQ(a.extmaps[0].id, 14);

  const MediaDescription& dc = d.media[2];
  EXPECT_EQ(dc.protocol, "UDP/DTLS/SCTP");
  EXPECT_THAT(dc.formats, ElementsAre("webrtc-datachannel"));
  EXPECT_FALSE(dc.IsRtp());
  EXPECT_EQ(dc.sctp_port, 5000);
  EXPECT_EQ(dc.max_message_size, 262144u);
}

TEST(ParseSDP, AiortcOffer) {
  const SessionDescription d = MustParse(CRLF(testoffers::kAiortc));
  ASSERT_EQ(d.media.size(), 2u);
  const MediaDescription& v = d.media[0];
  EXPECT_EQ(v.port, 46185);
  EXPECT_EQ(v.connections[0].address, "127.0.0.1");
  EXPECT_THAT(v.ssrc_groups, ElementsAre(SsrcGroup{"FID", {2886470401u, 1123876524u}}));
  EXPECT_EQ(v.ssrcs[0], (SsrcAttribute{2886470401u, "cname", "4c3b7d8e-1f2a-4b6c-9d0e-a1b2c3d4e5f6"}));
  EXPECT_EQ(v.candidates.size(), 2u);
  EXPECT_EQ(v.candidates[0], "candidate:6815297761cdc2a0c1dd7f7a9d0b8e1c 1 udp 2130706431 127.0.0.1 46185 typ host");
  EXPECT_TRUE(v.transport.end_of_candidates);
  EXPECT_EQ(v.transport.fingerprints.size(), 3u);
  EXPECT_TRUE(v.transport.ice_options.empty());

  const MediaDescription& dc = d.media[1];
  EXPECT_EQ(dc.protocol, "DTLS/SCTP");
  EXPECT_THAT(dc.formats, ElementsAre("5000"));
  EXPECT_THAT(dc.sctpmaps, ElementsAre(SctpMap{5000, "webrtc-datachannel", 65535u}));
  EXPECT_EQ(dc.max_message_size, 65536u);
  EXPECT_FALSE(dc.sctp_port);
}

TEST(ParseSDP, LineEndsAndBlankLines) {
  const std::string lf(testoffers::kChromium);
  const SessionDescription want = MustParse(CRLF(lf));
  EXPECT_EQ(MustParse(lf), want);
  // No line end after the last line, stray blank lines.
  std::string trimmed = lf.substr(0, lf.size() - 1);
  EXPECT_EQ(MustParse(trimmed), want);
  std::string blanks = lf;
  blanks.insert(blanks.find("m=audio"), "\r\n\n");
  EXPECT_EQ(MustParse(blanks + "\n\n"), want);
}

TEST(WriteSDP, ReadsBackTheSame) {
  for (std::string_view offer : {testoffers::kChromium, testoffers::kAiortc}) {
    const SessionDescription d = MustParse(offer);
    const std::string text = WriteSDP(d);
    EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\n"));
    const SessionDescription again = MustParse(text);
    // Feedback and parameters are written beside their rtpmap; nothing else moves.
    EXPECT_EQ(WriteSDP(again), text);
    ASSERT_EQ(again.media.size(), d.media.size());
    for (size_t i = 0; i < d.media.size(); ++i) {
      MediaDescription a = d.media[i], b = again.media[i];
      EXPECT_EQ(a.rtcp_fbs.size(), b.rtcp_fbs.size());
      a.rtcp_fbs.clear();
      b.rtcp_fbs.clear();
      EXPECT_EQ(a, b) << "section " << i;
    }
  }
}

TEST(WriteSDP, KeepsLinesAndAttributesItDoesNotKnow) {
  const std::string text =
      "v=0\r\no=alice 1 1 IN IP6 ::1\r\ns=talk\r\ni=about it\r\nb=AS:100\r\nc=IN IP6 ::1\r\nt=1 2\r\nt=3 4\r\n"
      "a=ice-lite\r\na=sendonly\r\na=extmap:3/recvonly urn:x:y attr\r\na=tool:x\r\n"
      "m=text 9/2 RTP/AVP 98\r\ni=words\r\nb=TIAS:1\r\nc=IN IP4 0.0.0.0\r\nc=IN IP4 0.0.0.1\r\n"
      "a=rtcp-fb:* nack\r\na=fmtp:98 cps=30\r\na=rtcp-fb:98 ccm tmmbr smaxpr=120\r\na=flag\r\na=end-of-candidates\r\n";
  const SessionDescription d = MustParse(text);
  EXPECT_EQ(d.times, (std::vector<std::string>{"1 2", "3 4"}));
  EXPECT_THAT(d.lines, ElementsAre(SdpLine{'i', "about it"}, SdpLine{'b', "AS:100"}));
  EXPECT_TRUE(d.ice_lite);
  EXPECT_EQ(d.direction, Direction::kSendOnly);
  EXPECT_THAT(d.extmaps, ElementsAre(ExtMap{3, Direction::kRecvOnly, "urn:x:y", "attr"}));
  ASSERT_EQ(d.media.size(), 1u);
  EXPECT_EQ(d.media[0].port_count, 2u);
  EXPECT_EQ(d.media[0].connections.size(), 2u);
  EXPECT_THAT(d.media[0].rtcp_fbs,
              ElementsAre(RtcpFb{kAnyPayloadType, "nack", ""}, RtcpFb{98, "ccm", "tmmbr smaxpr=120"}));
  EXPECT_THAT(d.media[0].attributes, ElementsAre(SdpAttribute{"flag", std::nullopt}));
  EXPECT_TRUE(d.media[0].transport.end_of_candidates);
  EXPECT_EQ(MustParse(WriteSDP(d)), d);
}

TEST(ParseSDP, Refuses) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "SDP is empty"},
      {"\r\n\r\n", "SDP is empty"},
      {"hello\r\n", "SDP line 1 \"hello\": a description starts with \"v=0\""},
      {"v=1\r\n", "SDP line 1 \"v=1\": a description starts with"},
      {"v=0\r\ns=-\r\n", "SDP has no o= line"},
      {"v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\n", "SDP has no s= line"},
      {"v=0\r\no=- 1 2 IN IP4\r\ns=-\r\n", "SDP line 2 \"o=- 1 2 IN IP4\": an origin line has six fields"},
      {head + "garbage\r\n", "SDP line 5 \"garbage\": not a \"<letter>=<value>\" line"},
      {head + "A=x\r\n", "SDP line 5 \"A=x\": not a"},
      {head + "=x\r\n", "not a \"<letter>=<value>\" line"},
      {head + "q=1\r\n", "SDP line 5 \"q=1\": unknown line type 'q'"},
      {head + std::string("a=mid\0x\r\n", 9), "control character in the line"},
      {head + "a=x\ry\r\n", "control character in the line"},
      {head + "o=- 1 2 IN IP4 1.1.1.1\r\n", "a second o= line"},
      {head + "s=again\r\n", "a second s= line"},
      {head + "v=0\r\n", "a second v= line"},
      {head + "t=now later\r\n", "a timing line is"},
      {head + "c=IN IP4\r\n", "a connection line is"},
      {head + "c=IN IP4 1.1.1.1\r\nc=IN IP4 1.1.1.1\r\n", "a second session-level c= line"},
      {"v=0\r\nm=video 9 RTP/AVP 0\r\n", "a media section before the o= and s= lines"},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", "a media line is"},
      {head + "m=video nine UDP/TLS/RTP/SAVPF 96\r\n", "bad port \"nine\""},
      {head + "m=video 65536 UDP/TLS/RTP/SAVPF 96\r\n", "bad port \"65536\""},
      {head + "m=video 9/0 UDP/TLS/RTP/SAVPF 96\r\n", "bad port count"},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF vp8\r\n", "bad payload type \"vp8\""},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF 128\r\n", "bad payload type \"128\""},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF -1\r\n", "bad payload type \"-1\""},
      {head + "m=vid\"eo 9 RTP/AVP 0\r\n", "bad media type"},
      {head + video + "s=-\r\n", "SDP line 6 \"s=-\": a s= line may not stand inside a media section"},
      {head + video + "a=\r\n", "bad attribute name \"\""},
      {head + video + "a=mid:0\r\na=mid:1\r\n", "SDP line 7 \"a=mid:1\": a second mid"},
      {head + video + "a=mid:\r\n", "a mid is one word"},
      {head + video + "a=sendrecv\r\na=recvonly\r\n", "a second direction attribute"},
      {head + video + "a=sendonly:x\r\n", "a direction takes no value"},
      {head + video + "a=rtcp-mux:yes\r\n", "rtcp-mux takes no value"},
      {head + video + "a=ice-ufrag:a b\r\n", "ice-ufrag takes one word"},
      {head + video + "a=ice-pwd\r\n", "ice-pwd takes one word"},
      {head + video + "a=ice-ufrag:" + std::string(257, 'a') + "\r\n", "longer than 256"},
      {head + video + "a=ice-ufrag:ab\r\na=ice-ufrag:ab\r\n", "a second ice-ufrag"},
      {head + video + "a=ice-options:\r\n", "ice-options without an option"},
      {head + video + "a=fingerprint:sha-256\r\n", "a fingerprint is"},
      {head + video + "a=fingerprint:sha-256 zz:00\r\n", "not colon-separated hex bytes"},
      {head + video + "a=fingerprint:sha-256 AB:CD\r\n", "a sha-256 fingerprint has 32 bytes, not 2"},
      {head + video + "a=setup:maybe\r\n", "setup is one of actpass, active, passive and holdconn"},
      {head + video + "a=setup:active\r\na=setup:active\r\n", "a second setup attribute"},
      {head + video + "a=rtpmap:96 VP8\r\n", "an rtpmap is"},
      {head + video + "a=rtpmap:96 VP8/fast\r\n", "bad clock rate \"fast\""},
      {head + video + "a=rtpmap:96 VP8/0\r\n", "bad clock rate \"0\""},
      {head + video + "a=rtpmap:96 opus/48000/0\r\n", "bad channel count"},
      {head + video + "a=rtpmap:200 VP8/90000\r\n", "bad payload type \"200\""},
      {head + video + "a=rtpmap:96 /90000\r\n", "an rtpmap is"},
      {head + video + "a=rtpmap:96 VP8/90000\r\na=rtpmap:96 VP9/90000\r\n", "a second rtpmap for payload type 96"},
      {head + video + "a=fmtp:x a=b\r\n", "bad payload type \"x\""},
      {head + video + "a=fmtp:96 a=b\r\na=fmtp:96 c=d\r\n", "a second fmtp for payload type 96"},
      {head + video + "a=rtcp-fb:96\r\n", "an rtcp-fb is"},
      {head + video + "a=rtcp-fb:+ nack\r\n", "bad payload type \"+\""},
      {head + video + "a=extmap:0 urn:x\r\n", "bad extmap id \"0\""},
      {head + video + "a=extmap:256 urn:x\r\n", "bad extmap id \"256\""},
      {head + video + "a=extmap:1/sideways urn:x\r\n", "bad extmap direction \"sideways\""},
      {head + video + "a=extmap:1\r\n", "an extmap is"},
      {head + video + "a=extmap:1 urn:x\r\na=extmap:1 urn:y\r\n", "a second extmap with id 1"},
      {head + "a=extmap:2 urn:x\r\na=extmap:2 urn:y\r\n", "a second extmap with id 2"},
      {head + video + "a=msid:a b c\r\n", "an msid is"},
      {head + video + "a=ssrc:abc cname:x\r\n", "bad ssrc \"abc\""},
      {head + video + "a=ssrc:4294967296 cname:x\r\n", "bad ssrc"},
      {head + video + "a=ssrc:1\r\n", "an ssrc attribute is"},
      {head + video + "a=ssrc-group:FID\r\n", "an ssrc-group is"},
      {head + video + "a=candidate:\r\n", "an empty candidate"},
      {head + video + "a=end-of-candidates:now\r\n", "end-of-candidates takes no value"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:70000\r\n",
       "sctp-port takes a port number"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:1\r\na=sctp-port:2\r\n",
       "a second sctp-port"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:-1\r\n",
       "max-message-size takes a byte count"},
      {head + "m=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000\r\n", "an sctpmap is"},
      {head + "m=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000 webrtc-datachannel many\r\n",
       "bad sctpmap stream count"},
      {head + "a=group:\r\n", "a group is"},
      {head + "a=ice-lite:yes\r\n", "ice-lite takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSDP(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

TEST(ParseSDP, NamesLongLinesShortly) {
  const std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n" + std::string(1000, 'x') + "\r\n";
  auto got = ParseSDP(text);
  ASSERT_FALSE(got);
  EXPECT_LT(got.error().Text().size(), 200u);
  EXPECT_THAT(got.error().Text(), HasSubstr("SDP line 4 \"xxxx"));
}

TEST(ParseSDP, RtpAttributesOutsideRtpAreKeptAsTheyAre) {
  const SessionDescription d = MustParse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=fmtp:webrtc-datachannel max-message-size=1000\r\na=rtpmap:x y\r\n");
  EXPECT_TRUE(d.media[0].fmtps.empty());
  EXPECT_THAT(d.media[0].attributes, ElementsAre(SdpAttribute{"fmtp", "webrtc-datachannel max-message-size=1000"},
                                                 SdpAttribute{"rtpmap", "x y"}));
}

TEST(FmtpParameters, SplitsPairs) {
  EXPECT_THAT(ParseFmtpParameters("level-asymmetry-allowed=1; packetization-mode=1 ;profile-level-id=42e01f"),
              ElementsAre(std::pair<std::string, std::string>{"level-asymmetry-allowed", "1"},
                          std::pair<std::string, std::string>{"packetization-mode", "1"},
                          std::pair<std::string, std::string>{"profile-level-id", "42e01f"}));
  EXPECT_THAT(ParseFmtpParameters("111/111"), ElementsAre(std::pair<std::string, std::string>{"111/111", ""}));
  EXPECT_TRUE(ParseFmtpParameters(" ; ;").empty());
  EXPECT_EQ(FmtpParameter("a=1;Packetization-Mode=1", "packetization-mode"), "1");
  EXPECT_EQ(FmtpParameter("a=1;a=2", "a"), "2");
  EXPECT_EQ(FmtpParameter("a=1", "b"), std::nullopt);
}

TEST(CheckFingerprint, Table) {
  const std::string sha256 =
      "4F:0E:A1:9C:33:7B:52:D8:E6:10:2A:B4:C7:98:5D:EE:01:46:AF:3B:72:C9:1D:88:60:F5:24:9E:B3:07:CA:51";
  struct Case {
    std::string algorithm, value;
    bool ok;
  };
  const Case cases[] = {
      {"sha-256", sha256, true},        {"SHA-256", base::ASCIILower(sha256), true},
      {"sha-1", sha256, false},         {"sha-256", sha256 + ":", false},
      {"sha-256", ":" + sha256, false}, {"sha-256", sha256.substr(0, sha256.size() - 1), false},
      {"sha-256", "", false},           {"x-hash", "AB", true},
      {"x-hash", "ABC", false},         {"x-hash", "A:BC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + c.value);
    EXPECT_EQ(CheckFingerprint(c.algorithm, c.value).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace fernlight::webrtc
