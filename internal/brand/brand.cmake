# Provider branding projection and the program icon.
list(APPEND BRAND_SOURCES provider.cpp)
list(APPEND BRAND_TESTS provider_test.cpp)
