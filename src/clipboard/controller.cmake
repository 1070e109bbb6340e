# The clipboard controller on the system clipboard (Qt builds, and the fuzz build on Qt Gui).
if(NOT ZV_CORE_ONLY OR ZV_FUZZ)
  add_library(zv_clipboard STATIC ${CMAKE_CURRENT_LIST_DIR}/ClipboardController.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/ClipboardController.h)
  target_include_directories(zv_clipboard PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_clipboard PUBLIC zv_clipboard_engine Qt6::Core Qt6::Gui)
  set_target_properties(zv_clipboard PROPERTIES AUTOMOC ON)
endif()
