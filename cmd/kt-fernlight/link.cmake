# The join request and the gateway link: HTTPS and WebSocket over Boost.Beast and
# OpenSSL, trust per platform, the proxy from the environment; and their tests,
# some of which run against the development server in tools/devserver.
find_package(OpenSSL REQUIRED)

set(_link_net_sources net_io.cpp https_client.cpp gateway_link.cpp)
list(APPEND APP_SOURCES tls_trust.cpp proxy.cpp join.cpp ${_link_net_sources})
list(APPEND APP_WINDOWS_SOURCES tls_trust_windows.cpp)
list(APPEND APP_POSIX_SOURCES tls_trust_posix.cpp)
list(APPEND APP_TESTS proxy_test.cpp join_test.cpp tls_trust_test.cpp link_test.cpp)
list(APPEND APP_DEPS fl_boost OpenSSL::SSL OpenSSL::Crypto)
if(FERNLIGHT_WINDOWS)
  list(APPEND APP_DEPS crypt32 ws2_32 gdi32)
  # Asio and Beast instantiate more sections than a plain COFF object holds.
  set_source_files_properties(${_link_net_sources} PROPERTIES COMPILE_OPTIONS -Wa,-mbig-obj)
endif()

# Tests against the development server (Node; its packages come from the lock file).
if(BUILD_TESTING AND NOT FERNLIGHT_FUZZ)
  set(_devserver_dir ${PROJECT_SOURCE_DIR}/tools/devserver)
  if(NOT FERNLIGHT_WINDOWS)
    add_test(NAME devserver.packages COMMAND bash ${_devserver_dir}/ensure.sh)
    set_tests_properties(devserver.packages PROPERTIES FIXTURES_SETUP devserver LABELS devserver)
    add_executable(link_devserver_test link_devserver_test.cpp fake_devserver_posix.cpp)
    target_link_libraries(link_devserver_test PRIVATE fl_options fl_app GTest::gtest GTest::gtest_main)
    target_compile_definitions(link_devserver_test PRIVATE FERNLIGHT_DEVSERVER_DIR="${_devserver_dir}")
    gtest_discover_tests(link_devserver_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 60 LABELS devserver FIXTURES_REQUIRED devserver)
  else()
    # The same tests under Wine; the script starts the server on the Linux side.
    add_executable(link_windows_test link_devserver_test.cpp fake_devserver_windows.cpp)
    target_link_libraries(link_windows_test PRIVATE fl_options fl_app GTest::gtest GTest::gtest_main)
    add_test(NAME link.windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/link_windows_test.sh
      $<TARGET_FILE:link_windows_test>)
    set_tests_properties(link.windows PROPERTIES TIMEOUT 300 LABELS devserver)
    # Start-up as the program wires it, with a scripted window, against the same server.
    add_executable(startup_windows_test startup_windows_test.cpp fake_ui.cpp fake_devserver_windows.cpp)
    target_link_libraries(startup_windows_test PRIVATE fl_options fl_app GTest::gtest GTest::gtest_main)
    add_test(NAME startup.windows COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/link_windows_test.sh
      $<TARGET_FILE:startup_windows_test>)
    set_tests_properties(startup.windows PROPERTIES TIMEOUT 300 LABELS devserver)
  endif()
endif()
