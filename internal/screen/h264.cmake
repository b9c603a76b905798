# H.264 through Media Foundation: the encoder and the encoder choice decide in
# portable code, tested natively against fake transforms; the Windows file drives
# the transforms through COM, resolving Media Foundation at run time.
list(APPEND SCREEN_SOURCES h264_encoder.cpp h264_choice.cpp h264_choice_posix.cpp)
list(APPEND SCREEN_TESTS h264_encoder_test.cpp h264_choice_test.cpp)
