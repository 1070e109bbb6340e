if(NOT ZV_CORE_ONLY)
  add_library(zv_platform_graphics STATIC
    ${CMAKE_CURRENT_LIST_DIR}/GraphicsDevice.h
    ${CMAKE_CURRENT_LIST_DIR}/OpenGlGraphicsDevice.cpp)
  target_include_directories(zv_platform_graphics PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_platform_graphics PUBLIC Qt6::Gui Qt6::Quick)
endif()
