# The shaped link (a veth pair with a tbf rate cap and a UDP relay that delays, drops
# and reorders, in network namespaces of the run's own) and the benchmarks that run
# over it: README.md of the parent folder. Natively only.
if(FERNLIGHT_WINDOWS)
  return()
endif()
set(_bench ${WEBRTC_E2E_DIR}/bench)

add_test(NAME webrtc_e2e_shaped_link COMMAND ${_bench}/run_bench.sh link-test)
set_tests_properties(webrtc_e2e_shaped_link PROPERTIES LABELS e2e TIMEOUT 60 SKIP_RETURN_CODE 77)
# Chromium keeps decoding the native answerer's pictures at 2% loss: lost packets
# come again on NACK, so pictures go on with no key frame (the source makes none by
# itself). How fast is webrtc_nack_bench's.
if(TARGET webrtc_e2e_answerer)
  add_test(NAME webrtc_e2e_browser_native_nack
    COMMAND ${_bench}/run_bench.sh nack-test --frames 90 --loss 0.02 -- $<TARGET_FILE:webrtc_e2e_answerer>
            --keyframe-interval 100000)
  set_tests_properties(webrtc_e2e_browser_native_nack PROPERTIES LABELS e2e TIMEOUT 90 SKIP_RETURN_CODE 77)
  # Chromium's own PLI, sent when packets that no resend repairs leave it nothing to
  # decode, brings a key frame at once; the source makes none by itself meanwhile.
  add_test(NAME webrtc_e2e_browser_native_pli
    COMMAND ${_bench}/run_bench.sh pli-test --drop 3 --seconds 10 -- $<TARGET_FILE:webrtc_e2e_answerer>
            --keyframe-interval 3000)
  set_tests_properties(webrtc_e2e_browser_native_pli PROPERTIES LABELS e2e TIMEOUT 90 SKIP_RETURN_CODE 77)
endif()

# The benchmarks, as programs in <build>/bench that take --quick like the others.
if(FERNLIGHT_BENCH AND NOT FERNLIGHT_FUZZ AND TARGET webrtc_e2e_answerer)
  set(_perm FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/webrtc_link_bench CONTENT
    "#!/bin/sh\n# Send-side estimate over the shaped link: Chromium and this stack (tools/webrtc-e2e/README.md).\nexec ${_bench}/run_bench.sh link \"$@\" -- $<TARGET_FILE:webrtc_e2e_answerer>\n"
    ${_perm})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/webrtc_feel_bench CONTENT
    "#!/bin/sh\n# Picture ages on arrival on the H.264 path over the shaped link at 1, 3 and 10 Mbit/s and unshaped (tools/webrtc-e2e/README.md).\nexec ${_bench}/run_bench.sh feel \"$@\" -- $<TARGET_FILE:webrtc_e2e_answerer>\n"
    ${_perm})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/webrtc_nack_bench CONTENT
    "#!/bin/sh\n# Pictures, longest gap and NACKs at 2% loss over the shaped link (tools/webrtc-e2e/README.md).\nexec ${_bench}/run_bench.sh nack \"$@\" -- $<TARGET_FILE:webrtc_e2e_answerer>\n"
    ${_perm})
  # The one receiver of the RTP send runs, native so that neither sender is held
  # to its pace.
  add_executable(webrtc_bench_receiver ${_bench}/rtp_receiver.cpp)
  target_link_libraries(webrtc_bench_receiver PRIVATE fl_options fl_webrtc_testing fl_contract)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/webrtc_ldc_bench CONTENT
    "#!/bin/sh\n# Set-up and throughput of this stack beside libdatachannel (tools/webrtc-e2e/README.md).\nexec ${_bench}/run_bench.sh ldc \"$@\" --answerer $<TARGET_FILE:webrtc_e2e_answerer> --receiver $<TARGET_FILE:webrtc_bench_receiver>\n"
    ${_perm})
endif()
