# The session driver: joining, handshake and consent, the connected phase and its
# event loop, reconnection; the interfaces of the screen media and the chat it
# drives; and its tests with a scripted UI, fake media and chat, scripted
# connections and the development server.
list(APPEND APP_SOURCES program.cpp connected.cpp reconnect.cpp chat.cpp)
list(APPEND APP_TESTS program_test.cpp fake_ui.cpp fake_session.cpp)
