zv_add_test(alpha_plane_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/AlphaPlaneTest.cpp
  LIBS zv_alpha_plane)
