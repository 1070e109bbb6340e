zv_add_test(clipboard_engine_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferEngineTest.cpp
                    ${PROJECT_SOURCE_DIR}/tests/support/ClipboardLink.h
            LIBS zv_clipboard_engine)
