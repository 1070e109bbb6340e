zv_add_fuzzer(api_body_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApiBodyFuzz.cpp
              LIBS zv_net zv_host_list zv_fuzz_qt_app
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/api-body)
