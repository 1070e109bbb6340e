# Session hello, frame metadata, window pixel frames and surface frames: codecs for
# the side data and media containers that travel with the video and data channels.
add_library(zv_wire_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FrameMetadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameMetadata.h
  ${CMAKE_CURRENT_LIST_DIR}/SessionHello.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionHello.h
  ${CMAKE_CURRENT_LIST_DIR}/SurfaceFrame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SurfaceFrame.h
  ${CMAKE_CURRENT_LIST_DIR}/WindowPixels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WindowPixels.h)
target_include_directories(zv_wire_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_wire_media PUBLIC zv_proto PRIVATE zv_records zv_wire_strings ZLIB::ZLIB PkgConfig::TURBOJPEG)
