# The clipboard controller on an in-process clipboard (Qt Gui's offscreen platform): the
# host's items reach the history, the clipboard and the image decoder.
if(TARGET zv_clipboard)
  zv_add_fuzzer(clipboard_controller_fuzz
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClipboardControllerFuzz.cpp
                LIBS zv_clipboard zv_records zv_fuzz_qt_app Qt6::Gui
                CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/controller)
endif()
