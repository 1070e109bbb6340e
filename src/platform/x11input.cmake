# Keyboard and pointer capture on X11 (xcb, XInput2) and the key translation tables.
add_library(zv_platform_keys STATIC ${CMAKE_CURRENT_LIST_DIR}/X11KeyTables.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/X11KeyTables.h)
target_include_directories(zv_platform_keys PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Qt-free: the ThreadSanitizer build (core only) has it too, for its capture test.
if(NOT ZV_CORE_ONLY OR ZV_SANITIZE STREQUAL "thread")
  pkg_check_modules(ZV_XCB_INPUT REQUIRED IMPORTED_TARGET xcb xcb-xinput xcb-xfixes)
  add_library(zv_platform_x11input STATIC ${CMAKE_CURRENT_LIST_DIR}/X11InputPlatform.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/X11InputPlatform.h
                                          ${CMAKE_CURRENT_LIST_DIR}/InputPlatform.h)
  target_include_directories(zv_platform_x11input PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_platform_x11input PUBLIC zv_platform_keys PkgConfig::ZV_XCB_INPUT)
endif()
