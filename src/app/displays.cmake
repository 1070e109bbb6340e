# Client displays: the local displays (QScreen and RandR through xcb) mirrored as the
# host's monitors of an applications session.
pkg_check_modules(XCB_RANDR REQUIRED IMPORTED_TARGET xcb xcb-randr)
add_library(zv_client_displays STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ClientDisplays.cpp ${CMAKE_CURRENT_LIST_DIR}/ClientDisplays.h
  ${CMAKE_CURRENT_LIST_DIR}/DisplayEnumeration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DisplayEnumeration.h)
target_include_directories(zv_client_displays PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_client_displays PUBLIC Qt6::Gui zv_records zv_rail zv_diagnostics
                      PRIVATE PkgConfig::XCB_RANDR)
