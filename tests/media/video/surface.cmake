# Drawn by Qt Quick's OpenGL renderer under Xvfb (not the offscreen platform, whose
# software renderer drops custom materials). Screenshots go beside the test program.
zv_add_test(video_surface_test DISPLAY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoSurfaceTest.cpp
  LIBS zv_video zv_qml zv_video_decoders zv_test_video_streams Qt6::Test)
# Two findings outside this project on a real display: Mesa's software rasteriser keeps
# two 56-byte blocks past exit once it has compiled any shader (a plain QML Rectangle does
# the same) and its frames cannot be unwound, so no suppression can name them; and
# libxkbcommon-x11 reads keymap names from X replies with strndup past their end, which
# strict string checks report while Qt connects to the display. Leak checking stays on
# for every Qt-free test of this area.
if(TARGET video_surface_test)
  set_property(TEST video_surface_test APPEND PROPERTY ENVIRONMENT
               "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0")
endif()
