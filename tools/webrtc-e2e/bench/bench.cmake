# The shaped link (a veth pair with a tbf rate cap and a UDP relay that delays, drops
# and reorders, in network namespaces of the run's own) and the benchmarks that run
# over it: README.md of the parent folder. Natively only.
if(FERNLIGHT_WINDOWS)
  return()
endif()
set(_bench ${WEBRTC_E2E_DIR}/bench)

add_test(NAME webrtc_e2e_shaped_link COMMAND ${_bench}/run_bench.sh link-test)
set_tests_properties(webrtc_e2e_shaped_link PROPERTIES LABELS e2e TIMEOUT 60 SKIP_RETURN_CODE 77)
