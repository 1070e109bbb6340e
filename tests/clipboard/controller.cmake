# On the test display's real X clipboard, cross-checked with xclip.
zv_add_test(clipboard_controller_test DISPLAY
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClipboardControllerTest.cpp
            LIBS zv_clipboard Qt6::Gui Qt6::Test)
