# UTF-8 checks of protobuf string fields before a peer's bytes are parsed; shared by every
# codec that parses them.
add_library(zv_wire_strings STATIC ${CMAKE_CURRENT_LIST_DIR}/WireStrings.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/WireStrings.h)
target_include_directories(zv_wire_strings PUBLIC ${PROJECT_SOURCE_DIR}/src)

# Binary records, their protobuf form and the packet framing of the data channels.
add_library(zv_records STATIC ${CMAKE_CURRENT_LIST_DIR}/RecordLayouts.h
                              ${CMAKE_CURRENT_LIST_DIR}/RecordConversion.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/RecordConversion.h
                              ${CMAKE_CURRENT_LIST_DIR}/PacketFraming.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/PacketFraming.h
                              ${CMAKE_CURRENT_LIST_DIR}/ProtobufLog.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/ProtobufLog.h)
target_include_directories(zv_records PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_records PUBLIC zv_proto zv_log zv_wire_strings)

# Rail control records are checked by the rail codec, which every build has.
target_link_libraries(zv_records PUBLIC zv_rail)
target_compile_definitions(zv_records PUBLIC ZV_HAVE_RAIL_CONTROL=1)
