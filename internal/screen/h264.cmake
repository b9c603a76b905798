# H.264 through Media Foundation: the encoder and the encoder choice decide in
# portable code, tested natively against fake transforms; the Windows file drives
# the transforms through COM, resolving Media Foundation at run time.
list(APPEND SCREEN_SOURCES h264_encoder.cpp h264_choice.cpp)
list(APPEND SCREEN_WINDOWS_SOURCES h264_transform_windows.cpp)
list(APPEND SCREEN_POSIX_SOURCES h264_choice_posix.cpp)
if(FERNLIGHT_WINDOWS)
  # Interface and attribute identifiers only; Media Foundation itself is looked up
  # at run time.
  list(APPEND SCREEN_DEPS fl_win mfuuid strmiids uuid ole32)
endif()
list(APPEND SCREEN_TESTS h264_encoder_test.cpp h264_choice_test.cpp)
