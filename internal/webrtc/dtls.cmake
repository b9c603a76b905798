# DTLS-SRTP: the certificate, the DTLS transport over memory BIOs, SRTP through
# libsrtp2 and the first-byte demultiplexer of the bundled transport.
fernlight_library(fl_webrtc_dtls
  SOURCES dtls_certificate.cpp dtls_transport.cpp srtp_session.cpp
  DEPS ${WEBRTC_DEPS} fl_srtp2)
fernlight_test(webrtc_dtls_test
  SOURCES dtls_certificate_test.cpp dtls_transport_test.cpp srtp_session_test.cpp demux_test.cpp
    fake_dtls_network.cpp
  DEPS fl_webrtc_dtls)
# Packets per second through SRTP and a loopback socket; the thread CPU clock is
# the platform's.
if(FERNLIGHT_WINDOWS)
  set(_srtp_bench_cpu thread_cpu_time_windows.cpp)
else()
  set(_srtp_bench_cpu thread_cpu_time_posix.cpp)
endif()
fernlight_bench(srtp_bench SOURCES srtp_bench.cpp ${_srtp_bench_cpu} DEPS fl_webrtc_dtls)
list(APPEND WEBRTC_LAYERS fl_webrtc_dtls)
