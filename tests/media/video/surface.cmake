# Drawn by Qt Quick's OpenGL renderer under Xvfb (not the offscreen platform, whose
# software renderer drops custom materials). Screenshots go beside the test program.
zv_add_test(video_surface_test DISPLAY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoSurfaceTest.cpp
  LIBS zv_video zv_qml Qt6::Test)
