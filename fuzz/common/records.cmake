zv_add_fuzzer(records_packet_decoder_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketDecoderFuzz.cpp
              LIBS zv_records
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/records-packet)
zv_add_fuzzer(records_batch_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordBatchFuzz.cpp
              LIBS zv_records
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/records-batch)
zv_add_fuzzer(records_record_fuzz
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordDecodeFuzz.cpp
              LIBS zv_records
              CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/records-record)
