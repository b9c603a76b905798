# Stream control: the encoder contract, presets and rate control, the capture loop
# (with its status, CPU governor and pointer tracker) and the Streamer.
list(APPEND SCREEN_SOURCES encoder.cpp preset.cpp streamer.cpp capture.cpp capture_status.cpp cpu_governor.cpp
  pointer_tracker.cpp)
if(FERNLIGHT_WINDOWS)
  list(APPEND SCREEN_DEPS fl_win)
endif()
list(APPEND SCREEN_TESTS encoder_test.cpp preset_test.cpp streamer_test.cpp capture_test.cpp)
