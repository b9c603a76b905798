# Provider branding projection and the program icon.
list(APPEND BRAND_SOURCES provider.cpp artwork.cpp icon.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/icon/icon_data.cpp)
list(APPEND BRAND_WINDOWS_SOURCES icon_windows.cpp)
list(APPEND BRAND_TESTS provider_test.cpp artwork_test.cpp icon_test.cpp fake_png.cpp)

# SHA-256 from fl_base_sha256, inflate and CRC-32 from zlib. The MinGW tree links
# zlib's static archive by its path: a plain -lz would take the DLL's import library.
list(APPEND BRAND_DEPS fl_base_sha256)
if(FERNLIGHT_WINDOWS)
  list(APPEND BRAND_DEPS fl_win /usr/x86_64-w64-mingw32/lib/libz.a crypt32 ws2_32 user32)
else()
  find_package(ZLIB REQUIRED)
  list(APPEND BRAND_DEPS ZLIB::ZLIB)
endif()

# The icon is drawn at build time from internal/brand/icon/draw_icon.py with the
# Python standard library alone (Debian package python3).
find_program(FERNLIGHT_PYTHON3 python3 HINTS /usr/bin REQUIRED)
set(_fl_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icon)
set(_fl_icon_sizes 16 20 24 32 40 48 64 128 256)
set(_fl_icon_pngs)
foreach(s ${_fl_icon_sizes})
  list(APPEND _fl_icon_pngs ${_fl_icon_dir}/icon_${s}.png)
endforeach()
add_custom_command(
  OUTPUT ${_fl_icon_dir}/icon_data.cpp ${_fl_icon_dir}/kt-fernlight.ico ${_fl_icon_pngs}
  COMMAND ${FERNLIGHT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/icon/draw_icon.py ${_fl_icon_dir}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icon/draw_icon.py
  COMMENT "Drawing the program icon"
  VERBATIM)
add_custom_target(fl_icon DEPENDS ${_fl_icon_dir}/icon_data.cpp ${_fl_icon_dir}/kt-fernlight.ico)

# The resource script of kt-fernlight.exe (icon group "APP" and the version block).
# cmd/kt-fernlight adds FERNLIGHT_ICON_RC to the executable's sources and depends on
# FERNLIGHT_ICON_TARGET, so the .ico exists before windres reads it.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _fl_v "${FERNLIGHT_VERSION}")
set(FERNLIGHT_RC_VERSION "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(FERNLIGHT_ICON_ICO ${_fl_icon_dir}/kt-fernlight.ico)
configure_file(icon/kt-fernlight.rc.in ${_fl_icon_dir}/kt-fernlight.rc @ONLY)
set(FERNLIGHT_ICON_RC ${_fl_icon_dir}/kt-fernlight.rc CACHE INTERNAL "resource script of kt-fernlight.exe")
set(FERNLIGHT_ICON_TARGET fl_icon CACHE INTERNAL "target that draws the program icon")
set_source_files_properties(${FERNLIGHT_ICON_RC} PROPERTIES OBJECT_DEPENDS ${FERNLIGHT_ICON_ICO})

fernlight_fuzz(fuzz_provider_projection
  SOURCES provider_fuzz.cpp
  DEPS fl_brand
  SEEDS testdata/fuzz_projection)
fernlight_fuzz(fuzz_provider_artwork
  SOURCES artwork_fuzz.cpp
  DEPS fl_brand
  SEEDS testdata/fuzz_artwork)
# Windows: icon handles, and the resource script checked inside a test program.
if(FERNLIGHT_WINDOWS)
  fernlight_test(brand_windows_test WINDOWS_ONLY
    SOURCES icon_windows_test.cpp ${FERNLIGHT_ICON_RC}
    DEPS fl_brand version gdi32)
  if(TARGET brand_windows_test)
    add_dependencies(brand_windows_test fl_icon)
  endif()
endif()
