# The session driver: joining, handshake and consent, the connected phase and its
# event loop, reconnection; the interfaces of the screen media and the chat it
# drives; and its tests with a scripted UI, fake media and chat, scripted
# connections and the development server.
list(APPEND APP_SOURCES program.cpp connected.cpp reconnect.cpp chat.cpp)
list(APPEND APP_TESTS program_test.cpp chat_test.cpp fake_ui.cpp fake_session.cpp)

# Whole sessions against the development server (natively; it is started by the tests).
if(BUILD_TESTING AND NOT FERNLIGHT_FUZZ AND NOT FERNLIGHT_WINDOWS)
  add_executable(program_devserver_test program_devserver_test.cpp fake_ui.cpp fake_session.cpp
    fake_devserver_posix.cpp)
  target_link_libraries(program_devserver_test PRIVATE fl_options fl_app GTest::gtest GTest::gtest_main)
  target_compile_definitions(program_devserver_test PRIVATE
    FERNLIGHT_DEVSERVER_DIR="${PROJECT_SOURCE_DIR}/tools/devserver")
  gtest_discover_tests(program_devserver_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS devserver FIXTURES_REQUIRED devserver)
endif()
