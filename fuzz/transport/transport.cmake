zv_add_fuzzer(transport_inbound_records_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/InboundRecordsFuzz.cpp
              LIBS zv_transport_core
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/inbound-records)
zv_add_fuzzer(transport_service_json_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServiceJsonFuzz.cpp
              LIBS zv_transport zv_fuzz_qt_app
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service-json)
zv_add_fuzzer(transport_reorder_audio_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReorderAudioFuzz.cpp
              LIBS zv_transport_core
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/reorder-audio)
