# The notice bar: the platform-free model, layout, timing and shadow, and its window.
list(APPEND NOTICE_SOURCES spec.cpp layout.cpp tab.cpp shadow.cpp)
list(APPEND NOTICE_TESTS spec_test.cpp layout_test.cpp tab_test.cpp shadow_test.cpp)
