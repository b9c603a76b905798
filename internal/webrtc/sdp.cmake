# Session descriptions: the parser and writer, and the answer to a viewer's offer.
fernlight_library(fl_webrtc_sdp SOURCES sdp.cpp sdp_answer.cpp DEPS ${WEBRTC_DEPS})
fernlight_test(webrtc_sdp_test SOURCES sdp_test.cpp sdp_answer_test.cpp DEPS fl_webrtc_sdp)
fernlight_fuzz(sdp_fuzz SOURCES sdp_fuzz.cpp DEPS fl_webrtc_sdp SEEDS testdata/sdp)
list(APPEND WEBRTC_LAYERS fl_webrtc_sdp)
