# The connection core: the layers joined without sockets, threads or a clock.
fernlight_library(fl_webrtc_core
  SOURCES connection_core.cpp
  DEPS fl_webrtc_sdp fl_webrtc_ice fl_webrtc_dtls fl_webrtc_sctp fl_webrtc_rtp fl_webrtc_stages ${WEBRTC_DEPS})
list(APPEND WEBRTC_LAYERS fl_webrtc_core)

# The peer connection: the layers on one network thread, with sockets, timers and
# the event thread that runs the handlers.
fernlight_library(fl_webrtc_peer
  SOURCES peer_connection.cpp
  WINDOWS system_roots_windows.cpp
  POSIX system_roots_posix.cpp
  DEPS fl_webrtc_core fl_webrtc_turn ${WEBRTC_DEPS})
if(FERNLIGHT_WINDOWS)
  target_link_libraries(fl_webrtc_peer PUBLIC crypt32)
  set_source_files_properties(peer_connection.cpp PROPERTIES COMPILE_OPTIONS -Wa,-mbig-obj)
endif()
list(APPEND WEBRTC_LAYERS fl_webrtc_peer)

# The viewer's end made from the layers, for tests and benchmarks that connect a
# peer connection in-process; only they link it.
if((BUILD_TESTING OR FERNLIGHT_BENCH) AND NOT FERNLIGHT_FUZZ)
  fernlight_library(fl_webrtc_testing SOURCES fake_offerer.cpp fake_network.cpp DEPS fl_webrtc_core fl_webrtc_sdp
    fl_webrtc_ice fl_webrtc_dtls fl_webrtc_sctp ${WEBRTC_DEPS})
endif()
fernlight_test(webrtc_peer_test SOURCES peer_connection_test.cpp DEPS fl_webrtc_peer fl_webrtc_testing)
fernlight_test(webrtc_core_test SOURCES connection_core_test.cpp DEPS fl_webrtc_core fl_webrtc_testing)
