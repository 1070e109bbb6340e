zv_add_test(records_conversion_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordConversionTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/RecordLayoutsTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/RecordTestSupport.h
            LIBS zv_records)
zv_add_test(records_packet_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketFramingTest.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/RecordTestSupport.h
            LIBS zv_records
            LABELS tsan)
zv_add_test(records_messages_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordMessagesTest.cpp
            LIBS zv_records)
zv_add_test(records_wire_strings_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/WireStringsTest.cpp
            LIBS zv_records)
