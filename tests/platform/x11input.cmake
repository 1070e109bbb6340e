# The X11 input platform's capture and its release from another thread, on a private X
# server, which the test also asks through XTest what is held. Qt-free, so the
# ThreadSanitizer run has it too.
if(TARGET zv_platform_x11input)
  pkg_check_modules(ZV_TEST_XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
  zv_add_test(platform_x11_input_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/X11InputPlatformTest.cpp
    LIBS zv_platform_x11input PkgConfig::ZV_TEST_XCB_XTEST
    LABELS tsan
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/support/own-display)
endif()
