# Native media track: packet and unit headers, and the depacketizer that reassembles
# access units from shards with Reed-Solomon repair.
add_library(zv_depacketizer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AccessUnit.h
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoPayload.h
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoPayload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoDepacketizer.h
  ${CMAKE_CURRENT_LIST_DIR}/NativeVideoDepacketizer.cpp)
target_include_directories(zv_depacketizer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_depacketizer PUBLIC zv_reedsolomon zv_frame_discard)
