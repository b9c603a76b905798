# STUN message codec (RFC 8489) with the ICE and TURN attributes and ChannelData.
fernlight_library(fl_webrtc_stun SOURCES stun_message.cpp DEPS ${WEBRTC_DEPS})
fernlight_test(webrtc_stun_test SOURCES stun_test.cpp DEPS fl_webrtc_stun)
fernlight_fuzz(stun_fuzz SOURCES stun_fuzz.cpp DEPS fl_webrtc_stun SEEDS testdata/stun)
list(APPEND WEBRTC_LAYERS fl_webrtc_stun)
