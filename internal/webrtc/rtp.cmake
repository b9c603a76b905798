# RTP and RTCP: packets and header extensions, the H.264 packetiser, compound RTCP
# and the per-track sending state.
fernlight_library(fl_webrtc_rtp
  SOURCES rtp_packet.cpp h264_packetizer.cpp rtcp.cpp rtp_sender.cpp
  DEPS ${WEBRTC_DEPS})

fernlight_test(webrtc_rtp_test
  SOURCES rtp_packet_test.cpp h264_packetizer_test.cpp rtcp_test.cpp rtp_sender_test.cpp
  DEPS fl_webrtc_rtp)

fernlight_fuzz(rtcp_fuzz
  SOURCES rtcp_fuzz.cpp
  DEPS fl_webrtc_rtp fl_webrtc_feedback
  SEEDS testdata/rtcp)

fernlight_fuzz(rtp_fuzz
  SOURCES rtp_fuzz.cpp
  DEPS fl_webrtc_rtp
  SEEDS testdata/rtp)

list(APPEND WEBRTC_LAYERS fl_webrtc_rtp)
