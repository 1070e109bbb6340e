# The window shape from a host's alpha plane (a one-pixel checkerboard once took seconds and
# more rectangles than one X request carries).
if(TARGET zv_rail_shape)
  zv_add_fuzzer(window_shape_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowShapeFuzz.cpp
                LIBS zv_rail_shape
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/window-shape)
endif()
