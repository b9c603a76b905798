# End-to-end tests of the answering side against real peers (tools/webrtc-e2e):
# Chromium and aiortc offer, an answerer program answers, all on loopback inside a
# network namespace of the test's own. Native Linux only; a machine without the
# peers skips them (exit 77).
if(FERNLIGHT_WINDOWS OR FERNLIGHT_FUZZ OR NOT BUILD_TESTING)
  return()
endif()

set(WEBRTC_E2E_DIR ${PROJECT_SOURCE_DIR}/tools/webrtc-e2e)

# The test-only H.264 source that the native answerer streams.
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(FL_X264 IMPORTED_TARGET x264)
endif()
if(FL_X264_FOUND)
  fernlight_library(fl_e2e_h264 SOURCES ${WEBRTC_E2E_DIR}/h264_source.cpp DEPS fl_base fmt::fmt PkgConfig::FL_X264)
  fernlight_test(webrtc_e2e_h264_test SOURCES ${WEBRTC_E2E_DIR}/h264_source_test.cpp DEPS fl_e2e_h264)
else()
  message(STATUS "x264 not found (libx264-dev): no test H.264 source")
endif()

# webrtc_e2e_test(NAME browser|aiortc [RELAY] [ARGS offerer options...] ANSWERER command...)
# The answerer is any program that speaks the answerer protocol of
# tools/webrtc-e2e/README.md; generator expressions such as $<TARGET_FILE:...> work.
function(webrtc_e2e_test name offerer)
  cmake_parse_arguments(A "RELAY" "" "ARGS;ANSWERER" ${ARGN})
  # The offerer gives up after 30 s; a pass takes about two.
  set(args --timeout 30 ${A_ARGS})
  if(A_RELAY)
    list(APPEND args --relay)
  endif()
  add_test(NAME ${name} COMMAND ${WEBRTC_E2E_DIR}/run_e2e.sh ${offerer} ${args} -- ${A_ANSWERER})
  set(props LABELS e2e TIMEOUT 60 SKIP_RETURN_CODE 77)
  if(offerer STREQUAL "browser")
    list(APPEND props FIXTURES_REQUIRED webrtc_e2e_node)
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
endfunction()

# Installs playwright-core once before the browser tests (nothing without npm).
add_test(NAME webrtc_e2e_node_packages
  COMMAND sh -c "command -v npm >/dev/null || exit 0; exec ${WEBRTC_E2E_DIR}/ensure.sh")
set_tests_properties(webrtc_e2e_node_packages PROPERTIES LABELS e2e TIMEOUT 120 FIXTURES_SETUP webrtc_e2e_node)

# The reference answerer proves the harness; swapping in the native answerer is
# one line per test.
set(WEBRTC_E2E_AIORTC_ANSWERER /usr/bin/python3 ${WEBRTC_E2E_DIR}/aiortc_answerer.py)
webrtc_e2e_test(webrtc_e2e_browser_aiortc browser ANSWERER ${WEBRTC_E2E_AIORTC_ANSWERER})
webrtc_e2e_test(webrtc_e2e_browser_aiortc_relay browser RELAY ANSWERER ${WEBRTC_E2E_AIORTC_ANSWERER})
webrtc_e2e_test(webrtc_e2e_aiortc_aiortc aiortc ANSWERER ${WEBRTC_E2E_AIORTC_ANSWERER})
webrtc_e2e_test(webrtc_e2e_aiortc_aiortc_relay aiortc RELAY ANSWERER ${WEBRTC_E2E_AIORTC_ANSWERER})
# The native answerer joins the same way, e.g.
#   webrtc_e2e_test(webrtc_e2e_browser_native browser ANSWERER $<TARGET_FILE:webrtc_e2e_answerer>)
