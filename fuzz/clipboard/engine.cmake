zv_add_fuzzer(clipboard_engine_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferEngineFuzz.cpp
              LIBS zv_clipboard_engine
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/engine)
