# TURN client: server URLs, the stream framer for TCP and TLS, and the allocation.
fernlight_library(fl_webrtc_turn SOURCES ice_server_url.cpp turn_stream_framer.cpp turn_client.cpp
  DEPS ${WEBRTC_DEPS} fl_webrtc_stun)
fernlight_test(webrtc_turn_test SOURCES ice_server_url_test.cpp turn_stream_framer_test.cpp turn_client_test.cpp
  DEPS fl_webrtc_turn)
list(APPEND WEBRTC_LAYERS fl_webrtc_turn)
# Against Debian's coturn on loopback (skipped where it is not installed).
if(NOT FERNLIGHT_WINDOWS)
  fernlight_test(webrtc_turn_coturn_test SOURCES turn_coturn_test.cpp DEPS fl_webrtc_turn LABELS coturn)
endif()
