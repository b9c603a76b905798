# One viewer's peer on the WebRTC stack, and the viewer link with its send path.
list(APPEND RTC_SOURCES peer.cpp viewer_link.cpp)
list(APPEND RTC_TESTS peer_test.cpp viewer_link_test.cpp)
list(APPEND RTC_TEST_DEPS fl_webrtc_testing fl_base_testing)  # the in-process viewer end, the fake clock
