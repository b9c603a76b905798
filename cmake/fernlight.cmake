# Shared build rules: warnings, sanitizers, dependency lookup and test helpers.

set(FERNLIGHT_WINDOWS ${WIN32})

# fernlight_cache_dir(VAR OVERRIDE SUB): the folder SUB of the dependency cache, as
# scripts/deps.sh finds it, unless the environment variable OVERRIDE names another.
function(fernlight_cache_dir var override sub)
  if(DEFINED ENV{${override}})
    set(dir "$ENV{${override}}")
  elseif(DEFINED ENV{FERNLIGHT_CACHE})
    set(dir "$ENV{FERNLIGHT_CACHE}/${sub}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(dir "$ENV{XDG_CACHE_HOME}/fernlight/${sub}")
  else()
    set(dir "$ENV{HOME}/.cache/fernlight/${sub}")
  endif()
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()

# Every compiler goes through ccache when it is installed. Its cache lives beside the
# dependency cache, and the clone's root is its base directory, with the working
# directory left out of the hash: a clone in another folder then hits what a build of
# the same sources made elsewhere (the line tables then name the first clone's folder).
option(FERNLIGHT_CCACHE "Compile through ccache when it is installed" ON)
find_program(FERNLIGHT_CCACHE_PROGRAM ccache)
if(FERNLIGHT_CCACHE AND FERNLIGHT_CCACHE_PROGRAM)
  fernlight_cache_dir(_fl_ccache_dir FERNLIGHT_CCACHE_DIR ccache)
  set(FERNLIGHT_CCACHE_DIR "${_fl_ccache_dir}" CACHE PATH "Where the compiler cache lives")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ccache-launch @ONLY CONTENT [=[#!/bin/sh
CCACHE_DIR='@FERNLIGHT_CCACHE_DIR@' CCACHE_BASEDIR='@PROJECT_SOURCE_DIR@' CCACHE_NOHASHDIR=1
CCACHE_MAXSIZE=12G CCACHE_SLOPPINESS=pch_defines,time_macros
export CCACHE_DIR CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_MAXSIZE CCACHE_SLOPPINESS
exec '@FERNLIGHT_CCACHE_PROGRAM@' "$@"
]=])
  file(CHMOD ${CMAKE_BINARY_DIR}/ccache-launch PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_BINARY_DIR}/ccache-launch)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_BINARY_DIR}/ccache-launch)
endif()

# The project's own code builds without warnings, so a new one fails the build; a newer
# compiler than the presets' brings warnings of its own: turn FERNLIGHT_WERROR off there.
# Third-party headers come in as system headers, whose warnings never show.
set(FERNLIGHT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(FERNLIGHT_WERROR)
  list(APPEND FERNLIGHT_WARNINGS -Werror)
endif()
add_library(fl_options INTERFACE)
target_compile_options(fl_options INTERFACE ${FERNLIGHT_WARNINGS})
target_include_directories(fl_options INTERFACE ${PROJECT_SOURCE_DIR})
if(FERNLIGHT_WERROR_UNUSED_RESULT)
  target_compile_options(fl_options INTERFACE -Werror=unused-result)
endif()
if(FERNLIGHT_WINDOWS)
  # Unicode Win32 API everywhere; Windows 10 is the oldest system served.
  target_compile_definitions(fl_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_options(fl_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()
if(FERNLIGHT_SANITIZE)
  target_compile_options(fl_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  # Not position-independent: the sanitizer's instrumentation leaves about two million
  # relative relocations in a test program, which the loader applied at every start,
  # and every test case starts its program anew.
  target_link_options(fl_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(FERNLIGHT_FUZZ)
  target_compile_options(fl_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(fl_options INTERFACE -fsanitize=address,undefined)
endif()

# Native trees link with mold where it is installed: the sanitizer tree's test programs
# are over 100 MB each, and the system linker spent about a tenth of that tree's build
# on them. MinGW's PE output stays with its own linker.
option(FERNLIGHT_MOLD "Link native trees with mold when it is installed" ON)
if(FERNLIGHT_MOLD AND NOT FERNLIGHT_WINDOWS)
  find_program(FERNLIGHT_MOLD_PROGRAM mold)
  if(FERNLIGHT_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

find_package(Threads REQUIRED)

# Boost's Asio and Beast: Debian's headers serve the MinGW build too, when only the
# boost folder is on its include path (not the rest of /usr/include). Their compiled
# parts are built once here (separate compilation) instead of inline in every file that
# uses them, which was most of what the network files cost to compile.
find_package(OpenSSL REQUIRED)
set(_fl_boost_src ${CMAKE_BINARY_DIR}/boost-src)
file(CONFIGURE OUTPUT ${_fl_boost_src}/asio.cpp CONTENT "#include <boost/asio/impl/src.hpp>\n")
file(CONFIGURE OUTPUT ${_fl_boost_src}/asio_ssl_beast.cpp
  CONTENT "#include <boost/asio/ssl/impl/src.hpp>\n#include <boost/beast/src.hpp>\n")
add_library(fl_boost STATIC ${_fl_boost_src}/asio.cpp ${_fl_boost_src}/asio_ssl_beast.cpp)
target_compile_definitions(fl_boost PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(fl_boost PUBLIC fl_options OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(FERNLIGHT_WINDOWS)
  set(_fl_boost_dir ${CMAKE_BINARY_DIR}/boost-include)
  if(NOT EXISTS ${_fl_boost_dir}/boost)
    file(MAKE_DIRECTORY ${_fl_boost_dir})
    file(CREATE_LINK /usr/include/boost ${_fl_boost_dir}/boost SYMBOLIC)
  endif()
  target_include_directories(fl_boost SYSTEM PUBLIC ${_fl_boost_dir})
  target_link_libraries(fl_boost PUBLIC ws2_32 mswsock)
  target_compile_options(fl_boost PRIVATE -Wa,-mbig-obj)
endif()
if(FERNLIGHT_FUZZ)
  set_target_properties(fl_boost PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
find_package(fmt REQUIRED)
if(BUILD_TESTING AND NOT FERNLIGHT_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# fernlight_library(NAME SOURCES... [WINDOWS win-only sources...] [POSIX posix-only sources...] [DEPS libs...])
function(fernlight_library name)
  cmake_parse_arguments(A "" "" "SOURCES;WINDOWS;POSIX;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(FERNLIGHT_WINDOWS)
    list(APPEND srcs ${A_WINDOWS})
  else()
    list(APPEND srcs ${A_POSIX})
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC fl_options ${A_DEPS})
  # The fuzzing tree makes only what its targets link.
  if(FERNLIGHT_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The Windows tree's GoogleTest programs, each one CTest entry: the test script counts
# their cases from the reports they leave in gtest/ (scripts/test-totals.py).
if(FERNLIGHT_WINDOWS)
  set(FERNLIGHT_GTEST_PROGRAMS ${CMAKE_BINARY_DIR}/gtest-programs.txt)
  file(WRITE ${FERNLIGHT_GTEST_PROGRAMS} "")
endif()

# fernlight_unity_sources(VAR NAME SOURCES...): the sources a test program compiles.
# Each test file spends about half its compile reading GoogleTest, the standard library
# and the project's headers again, so a program's test files are compiled together, up
# to FERNLIGHT_UNITY_BATCH at a time (0: each on its own). The batch files name their
# sources relative to the clone's root, found through its include path, so that the
# compiler cache hits them from a clone in another folder too. Names at file scope of
# one program's test files must therefore differ.
set(FERNLIGHT_UNITY_BATCH 8 CACHE STRING "Test files compiled as one unit (0: each on its own)")
function(fernlight_unity_sources var name)
  set(units ${ARGN})
  set(batch ${FERNLIGHT_UNITY_BATCH})
  list(FILTER units INCLUDE REGEX "\\.cpp$")
  list(LENGTH units count)
  if(batch LESS 1 OR count LESS 2)
    set(${var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(rest ${ARGN})
  list(FILTER rest EXCLUDE REGEX "\\.cpp$")
  # Even batches: 9 files in batches of at most 8 are 5 and 4, not 8 and 1.
  math(EXPR nbatches "(${count} + ${batch} - 1) / ${batch}")
  math(EXPR per "(${count} + ${nbatches} - 1) / ${nbatches}")
  set(out)
  set(i 0)
  set(n 0)
  set(text "")
  foreach(src IN LISTS units)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel MATCHES "^\\.\\./")
      message(FATAL_ERROR "${name}: ${src} is outside the source tree")
    endif()
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    if(n EQUAL per)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${i}.cpp)
      file(GENERATE OUTPUT ${file} CONTENT "// Made by CMake (fernlight_unity_sources).\n${text}")
      list(APPEND out ${file})
      math(EXPR i "${i} + 1")
      set(n 0)
      set(text "")
    endif()
  endforeach()
  if(n GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${i}.cpp)
    file(GENERATE OUTPUT ${file} CONTENT "// Made by CMake (fernlight_unity_sources).\n${text}")
    list(APPEND out ${file})
  endif()
  set(${var} ${out} ${rest} PARENT_SCOPE)
endfunction()

# fernlight_test(NAME SOURCES... DEPS libs... [WINDOWS_ONLY] [DESKTOP] [LABELS ...])
# A GoogleTest program; on Windows CTest runs it through the Wine emulator.
function(fernlight_test name)
  if(NOT BUILD_TESTING OR FERNLIGHT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "WINDOWS_ONLY;DESKTOP" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_WINDOWS_ONLY AND NOT FERNLIGHT_WINDOWS)
    return()
  endif()
  fernlight_unity_sources(srcs ${name} ${A_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE fl_options ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The test programs' own sources are about half of what a tree compiles, and most of
  # that is spent optimising GoogleTest's expansions: they get light optimisation,
  # while the libraries they test keep the tree's own flags.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # Tests that show windows, read the screen or move the mouse share one desktop, so
  # they take turns while the rest run in parallel.
  set(props)
  if(A_DESKTOP)
    list(APPEND props RESOURCE_LOCK desktop)
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(FERNLIGHT_WINDOWS)
    # A Wine process costs more than most cases, so the program runs all its cases in
    # one; its report (a Windows path: Wine maps / to Z:) names each case.
    add_test(NAME ${name} COMMAND ${name} --gtest_output=xml:Z:${CMAKE_BINARY_DIR}/gtest/${name}.xml)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ${props})
    file(APPEND ${FERNLIGHT_GTEST_PROGRAMS} "${name}\n")
  else()
    # Natively each test case is its own CTest entry.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${props})
  endif()
endfunction()

# fernlight_fuzz(NAME SOURCES... DEPS libs... [SEEDS dir])
# A libFuzzer target, made only in the fuzzing tree (clang); the test script runs every
# program in <build>/fuzz for a bounded time, starting from its seed folder.
function(fernlight_fuzz name)
  if(NOT FERNLIGHT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE fl_options ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(A_SEEDS)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.seeds "${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS}\n")
  endif()
endfunction()

# fernlight_bench(NAME SOURCES... DEPS libs...)
# A benchmark program in <build>/bench; it must accept --quick (about a second in all),
# which the test script uses to print figures without judging them.
function(fernlight_bench name)
  if(NOT FERNLIGHT_BENCH OR FERNLIGHT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE fl_options ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# fernlight_paths(TARGET NAMESPACE NAME VALUE [NAME VALUE]...)
# Paths a test finds at run time, as constants `NAMESPACE::NAME` in a source of TARGET
# made here. As compile definitions they would differ from clone to clone and keep
# every compile of the target from hitting the compiler cache; only this source does.
function(fernlight_paths target namespace)
  set(text "// Made by CMake (fernlight_paths).\nnamespace ${namespace} {\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(APPEND text "extern const char ${name}[] = \"${value}\";\n")
  endwhile()
  string(APPEND text "}  // namespace ${namespace}\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${text}")
  target_sources(${target} PRIVATE ${out})
endfunction()
