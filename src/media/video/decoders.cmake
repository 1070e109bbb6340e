# The decoders, their backend selection, the admission bounds and the reference-chain
# records of the decode path.
add_library(zv_video_decoders STATIC
  ${CMAKE_CURRENT_LIST_DIR}/D3D11PixelDecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/D3D11PixelDecoder.h
  ${CMAKE_CURRENT_LIST_DIR}/DecodeAdmission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DecodeAdmission.h
  ${CMAKE_CURRENT_LIST_DIR}/PictureBufferPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PictureBufferPool.h
  ${CMAKE_CURRENT_LIST_DIR}/VideoChainStates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VideoChainStates.h
  ${CMAKE_CURRENT_LIST_DIR}/SoftwareVideoDecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SoftwareVideoDecoder.h
  ${CMAKE_CURRENT_LIST_DIR}/UnavailableBackends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UnavailableBackends.h
  ${CMAKE_CURRENT_LIST_DIR}/VideoBackendSelection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VideoBackendSelection.h)
target_include_directories(zv_video_decoders PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_video_decoders PUBLIC zv_video_frames zv_alpha_plane zv_diagnostics Qt6::Gui
                      PRIVATE PkgConfig::LIBAV zv_wire_media)
