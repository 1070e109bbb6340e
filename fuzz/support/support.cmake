# Helpers shared by the fuzz targets of several areas (#include "QtFuzzApplication.h",
# "FuzzInput.h").
add_library(zv_fuzz_qt_app INTERFACE)
target_include_directories(zv_fuzz_qt_app INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zv_fuzz_qt_app INTERFACE Qt6::Core)
