# Wi-Fi media-streaming mode service (no backend on Linux).
add_library(zv_platform_wlan STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WlanBackend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WlanBackend.h
)
target_include_directories(zv_platform_wlan PUBLIC ${PROJECT_SOURCE_DIR}/src)
