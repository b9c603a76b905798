# One viewer's peer on the WebRTC stack.
list(APPEND RTC_SOURCES peer.cpp)
list(APPEND RTC_TESTS peer_test.cpp)
list(APPEND RTC_TEST_DEPS fl_webrtc_testing fl_base_testing)  # the in-process viewer end, the fake clock

# The end-to-end answerer on this peer: natively with the live test encoder, and as
# a Windows program that plays a recording (tools/webrtc-e2e/README.md).
if(BUILD_TESTING AND NOT FERNLIGHT_FUZZ)
  set(_e2e ${PROJECT_SOURCE_DIR}/tools/webrtc-e2e)
  set(WEBRTC_E2E_DIR ${_e2e})  # webrtc_e2e_test reads it
  if(TARGET fl_e2e_h264)
    add_executable(webrtc_e2e_answerer ${_e2e}/native_answerer.cpp ${_e2e}/picture_source_recorded.cpp
      ${_e2e}/picture_source_x264.cpp)
    target_link_libraries(webrtc_e2e_answerer PRIVATE fl_options fl_rtc fl_contract fl_e2e_h264)
    set(_answerer $<TARGET_FILE:webrtc_e2e_answerer>)
    webrtc_e2e_test(webrtc_e2e_browser_native browser ARGS --h264-only ANSWERER ${_answerer})
    webrtc_e2e_test(webrtc_e2e_browser_native_relay browser RELAY ANSWERER ${_answerer})
    webrtc_e2e_test(webrtc_e2e_aiortc_native aiortc ANSWERER ${_answerer})
    webrtc_e2e_test(webrtc_e2e_aiortc_native_relay aiortc RELAY ANSWERER ${_answerer})
    webrtc_e2e_test(webrtc_e2e_aiortc_native_legacy aiortc ARGS --legacy-sctp ANSWERER ${_answerer})
  elseif(FERNLIGHT_WINDOWS)
    add_executable(webrtc_e2e_answerer ${_e2e}/native_answerer.cpp ${_e2e}/picture_source_recorded.cpp
      ${_e2e}/picture_source_none.cpp)
    target_link_libraries(webrtc_e2e_answerer PRIVATE fl_options fl_rtc fl_contract)
    # The Wine-run answerer streams to the native aiortc offerer on loopback.
    add_test(NAME webrtc_e2e.wine_answerer
      COMMAND bash ${_e2e}/wine_answerer_test.sh $<TARGET_FILE:webrtc_e2e_answerer>)
    set_tests_properties(webrtc_e2e.wine_answerer PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77)
  endif()
endif()
