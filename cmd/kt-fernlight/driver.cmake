# Elevation, the handover file and the agent installer: portable rules with a
# Windows side and a POSIX twin of the file operations for native tests.
list(APPEND APP_SOURCES elevation.cpp)
list(APPEND APP_WINDOWS_SOURCES elevation_windows.cpp)
list(APPEND APP_POSIX_SOURCES elevation_posix.cpp)
list(APPEND APP_TESTS elevation_test.cpp)
list(APPEND APP_WINDOWS_TESTS elevation_windows_test.cpp)
if(FERNLIGHT_WINDOWS)
  list(APPEND APP_DEPS shell32 ole32 advapi32 bcrypt)
endif()
if(NOT FERNLIGHT_WINDOWS)
  list(APPEND APP_TESTS elevation_posix_test.cpp)
endif()
