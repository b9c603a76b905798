# One viewer's peer on the WebRTC stack.
list(APPEND RTC_SOURCES peer.cpp)
list(APPEND RTC_TESTS peer_test.cpp)
list(APPEND RTC_TEST_DEPS fl_webrtc_testing fl_base_testing)  # the in-process viewer end, the fake clock
