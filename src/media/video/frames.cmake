# Decoded frames, the decoder interface and the latest-frame slot: what decoders and
# presentation share.
add_library(zv_video_frames STATIC
  ${CMAKE_CURRENT_LIST_DIR}/D3D11GraphicsContext.h
  ${CMAKE_CURRENT_LIST_DIR}/VideoFrame.h
  ${CMAKE_CURRENT_LIST_DIR}/VideoDecoder.h
  ${CMAKE_CURRENT_LIST_DIR}/HardwareProbes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LatestVideoFrameSlot.h
  ${CMAKE_CURRENT_LIST_DIR}/LatestVideoFrameSlot.cpp)
target_include_directories(zv_video_frames PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_video_frames PUBLIC Qt6::Gui zv_frame_discard)
