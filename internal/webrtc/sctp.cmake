# SCTP over DTLS on usrsctp, and the data channels with their opening protocol.
fernlight_library(fl_webrtc_sctp SOURCES sctp_association.cpp data_channel.cpp DEPS ${WEBRTC_DEPS} fl_usrsctp)
fernlight_test(webrtc_sctp_test SOURCES sctp_association_test.cpp data_channel_test.cpp DEPS fl_webrtc_sctp)
list(APPEND WEBRTC_LAYERS fl_webrtc_sctp)
