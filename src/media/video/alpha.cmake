# Alpha planes of remote-application windows and the merge of pixel-frame tiles: built
# on the decode thread, so Qt-free.
add_library(zv_alpha_plane STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AlphaPlane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlphaPlane.h)
target_include_directories(zv_alpha_plane PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_alpha_plane PUBLIC zv_wire_media)
