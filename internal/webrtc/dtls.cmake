# DTLS-SRTP: the certificate, the DTLS transport over memory BIOs, SRTP through
# libsrtp2 and the first-byte demultiplexer of the bundled transport.
# libsrtp2 goes before OpenSSL and OpenSSL before the system libraries: through
# fl_srtp2 libcrypto would land behind ws2_32 on MinGW and miss its symbols.
set(_dtls_deps fl_base fl_base_random fl_boost fmt::fmt ${FL_SRTP2_LIB} OpenSSL::SSL OpenSSL::Crypto)
if(FERNLIGHT_WINDOWS)
  list(APPEND _dtls_deps ws2_32 iphlpapi crypt32 bcrypt)
endif()
fernlight_library(fl_webrtc_dtls
  SOURCES dtls_certificate.cpp dtls_transport.cpp srtp_session.cpp
  DEPS ${_dtls_deps})
target_include_directories(fl_webrtc_dtls SYSTEM PRIVATE ${FL_SRTP2_INCLUDE})
fernlight_test(webrtc_dtls_test
  SOURCES dtls_certificate_test.cpp dtls_transport_test.cpp srtp_session_test.cpp demux_test.cpp
    fake_dtls_network.cpp
  DEPS fl_webrtc_dtls)
# Packets per second through SRTP, a loopback socket and one peer connection
# (fl_webrtc_peer and the in-process viewer's end, fl_webrtc_testing, come from
# peer.cmake, later; targets are linked by name).
fernlight_bench(srtp_bench SOURCES srtp_bench.cpp
  DEPS fl_webrtc_peer fl_webrtc_testing fl_webrtc_dtls)
list(APPEND WEBRTC_LAYERS fl_webrtc_dtls)
