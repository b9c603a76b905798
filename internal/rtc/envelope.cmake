# The signalling envelope: reading, checking and writing it.
list(APPEND RTC_SOURCES envelope.cpp)
list(APPEND RTC_TESTS envelope_test.cpp)
