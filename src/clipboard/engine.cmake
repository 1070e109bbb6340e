# The clipboard transfer engine: hello, chunked transfers and status over clipboard
# records. No Qt; the fuzz and ThreadSanitizer builds have it too.
add_library(zv_clipboard_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/TransferEngine.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/TransferEngine.h)
target_include_directories(zv_clipboard_engine PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_clipboard_engine PUBLIC zv_records)
