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

# Benchmarks, against libyuv where it is installed (Debian's libyuv-dev).
find_path(FERNLIGHT_LIBYUV_INCLUDE libyuv.h)
find_library(FERNLIGHT_LIBYUV yuv)
set(_fl_bench_deps fl_screen)
if(FERNLIGHT_LIBYUV_INCLUDE AND FERNLIGHT_LIBYUV)
  list(APPEND _fl_bench_deps ${FERNLIGHT_LIBYUV})
endif()
fernlight_bench(screen_bench SOURCES screen_bench.cpp DEPS ${_fl_bench_deps})
if(TARGET screen_bench AND FERNLIGHT_LIBYUV_INCLUDE AND FERNLIGHT_LIBYUV)
  target_compile_definitions(screen_bench PRIVATE FL_HAVE_LIBYUV)
  target_include_directories(screen_bench SYSTEM PRIVATE ${FERNLIGHT_LIBYUV_INCLUDE})
endif()
