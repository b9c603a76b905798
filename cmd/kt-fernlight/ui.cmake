# The desktop window: the portable layout, texts and UI operations, and the Win32
# window on its own UI thread.
list(APPEND APP_SOURCES main_window_layout.cpp main_window_screens.cpp)
list(APPEND APP_WINDOWS_SOURCES main_window_windows.cpp)
list(APPEND APP_POSIX_SOURCES main_window_posix.cpp)
list(APPEND APP_TESTS main_window_test.cpp fake_surface.cpp)
list(APPEND APP_WINDOWS_TESTS main_window_windows_test.cpp ${PROJECT_SOURCE_DIR}/internal/notice/screen_probe_windows.cpp)
list(APPEND APP_DEPS fl_brand fl_notice)
if(FERNLIGHT_WINDOWS)
  list(APPEND APP_DEPS user32 gdi32 comctl32 dwmapi uxtheme)
endif()
