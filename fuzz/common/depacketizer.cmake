zv_add_fuzzer(depacketizer_parse_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DepacketizerParseFuzz.cpp
  LIBS zv_depacketizer
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/depacketizer-parse)
zv_add_fuzzer(depacketizer_push_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DepacketizerPushFuzz.cpp
  LIBS zv_depacketizer
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/depacketizer-push)
