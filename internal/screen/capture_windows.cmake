# Windows screen sources: COM result names and desktop probes, GDI capture and DXGI
# desktop duplication; their decisions are portable and tested natively.
list(APPEND SCREEN_SOURCES com_result.cpp)
list(APPEND SCREEN_WINDOWS_SOURCES desktop_probe_windows.cpp)
list(APPEND SCREEN_TESTS com_result_test.cpp)
set(SCREEN_WINDOWS_TESTS desktop_probe_windows_test.cpp)
if(FERNLIGHT_WINDOWS)
  list(APPEND SCREEN_DEPS fl_win)
endif()
list(APPEND SCREEN_SOURCES gdi_pictures.cpp dxgi_rules.cpp windows_source.cpp)
list(APPEND SCREEN_TESTS gdi_pictures_test.cpp dxgi_rules_test.cpp windows_source_test.cpp)
list(APPEND SCREEN_WINDOWS_SOURCES capture_wait_windows.cpp gdi_windows.cpp dxgi_windows.cpp windows_source_windows.cpp)
list(APPEND SCREEN_WINDOWS_TESTS gdi_windows_test.cpp windows_source_windows_test.cpp)
