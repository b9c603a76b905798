# Pixel work: scaling, NV12 conversion, the all-screens composite and JPEG.
list(APPEND SCREEN_SOURCES row_pool.cpp simd.cpp scale.cpp nv12.cpp composite.cpp)
list(APPEND SCREEN_TESTS row_pool_test.cpp scale_test.cpp nv12_test.cpp composite_test.cpp)

if(FERNLIGHT_WINDOWS)
  # MinGW does not align the stack for 32-byte vectors; unaligned moves keep
  # spilled AVX2 registers safe.
  set_source_files_properties(scale.cpp nv12.cpp PROPERTIES COMPILE_OPTIONS "-Wa,-muse-unaligned-vector-move")
endif()

# JPEG through libjpeg-turbo (its RGBA input is an extension of that library).
find_package(JPEG REQUIRED)
list(APPEND SCREEN_SOURCES jpeg.cpp)
list(APPEND SCREEN_TESTS jpeg_test.cpp)
list(APPEND SCREEN_DEPS JPEG::JPEG)
