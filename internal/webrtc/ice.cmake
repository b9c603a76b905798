# ICE: candidates, the agent (sans I/O) and the host interface list.
fernlight_library(fl_webrtc_ice
  SOURCES ice_candidate.cpp ice_agent.cpp ice_interfaces.cpp
  WINDOWS ice_interfaces_windows.cpp
  POSIX ice_interfaces_posix.cpp
  DEPS ${WEBRTC_DEPS} fl_webrtc_stun)
fernlight_test(webrtc_ice_test
  SOURCES ice_candidate_test.cpp ice_agent_test.cpp ice_interfaces_test.cpp
  DEPS fl_webrtc_ice)
if(FERNLIGHT_WINDOWS)
  target_link_libraries(fl_webrtc_ice PUBLIC fl_win)
endif()
list(APPEND WEBRTC_LAYERS fl_webrtc_ice)
