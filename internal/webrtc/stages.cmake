# The RTP/RTCP processing stages of a sending connection, each a small library that
# takes packets and the time and keeps no threads: RTCP feedback sorting, the
# send-side bandwidth estimator, the send history with the NACK responder, the
# transport-wide sequence numbers and the sender and reception reports.
fernlight_library(fl_webrtc_feedback
  SOURCES rtcp_feedback.cpp
  DEPS fl_webrtc_rtp)

fernlight_test(webrtc_feedback_test
  SOURCES rtcp_feedback_test.cpp
  DEPS fl_webrtc_feedback)

list(APPEND WEBRTC_LAYERS fl_webrtc_feedback)

fernlight_library(fl_webrtc_bwe
  SOURCES bandwidth_estimator.cpp
  DEPS fl_base)

fernlight_test(webrtc_bwe_test
  SOURCES bandwidth_estimator_test.cpp
  DEPS fl_webrtc_bwe fl_webrtc_feedback fl_base_testing)

list(APPEND WEBRTC_LAYERS fl_webrtc_bwe)

fernlight_library(fl_webrtc_nack
  SOURCES nack_responder.cpp
  DEPS fl_webrtc_rtp)

fernlight_test(webrtc_nack_test
  SOURCES nack_responder_test.cpp
  DEPS fl_webrtc_nack fl_base_testing)

list(APPEND WEBRTC_LAYERS fl_webrtc_nack)

fernlight_library(fl_webrtc_twcc
  SOURCES transport_sequencer.cpp
  DEPS fl_webrtc_rtp fl_webrtc_feedback fl_webrtc_bwe)

fernlight_test(webrtc_twcc_test
  SOURCES transport_sequencer_test.cpp
  DEPS fl_webrtc_twcc fl_base_testing)

list(APPEND WEBRTC_LAYERS fl_webrtc_twcc)

fernlight_library(fl_webrtc_reports
  SOURCES link_reports.cpp
  DEPS fl_webrtc_rtp fl_webrtc_feedback)

fernlight_test(webrtc_reports_test
  SOURCES link_reports_test.cpp
  DEPS fl_webrtc_reports fl_base_testing)

list(APPEND WEBRTC_LAYERS fl_webrtc_reports)

# All of them in the order a connection runs them.
fernlight_library(fl_webrtc_stages
  SOURCES send_stages.cpp
  DEPS fl_webrtc_bwe fl_webrtc_twcc fl_webrtc_nack fl_webrtc_reports)

fernlight_test(webrtc_stages_test
  SOURCES send_stages_test.cpp
  DEPS fl_webrtc_stages fl_base_testing)

list(APPEND WEBRTC_LAYERS fl_webrtc_stages)
