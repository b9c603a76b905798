# Stream control: the encoder contract, presets and rate control, the capture loop
# and the Streamer.
list(APPEND SCREEN_SOURCES encoder.cpp preset.cpp)
list(APPEND SCREEN_TESTS encoder_test.cpp preset_test.cpp)
