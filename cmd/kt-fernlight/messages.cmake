# The gateway's messages: the received record and its checks, the messages sent.
list(APPEND APP_SOURCES messages.cpp)
list(APPEND APP_TESTS messages_test.cpp)
list(APPEND APP_DEPS fl_contract)
