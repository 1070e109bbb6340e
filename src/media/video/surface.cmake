# Presentation: the video surface item, its render-thread node and the alpha material.
# The shaders are compiled into the QML module's resources (/rail/).
target_sources(zv_video PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AlphaRendering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlphaRendering.h
  ${CMAKE_CURRENT_LIST_DIR}/HdrOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HdrOutput.h)
target_link_libraries(zv_video PUBLIC zv_video_frames zv_alpha_plane zv_diagnostics Qt6::GuiPrivate)
