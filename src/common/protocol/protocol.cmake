# Protobuf (lite) schemas of the client-host protocol, generated at build time.
# Include the generated headers by their flat names, e.g. "zorvanesse_protocol_v1.pb.h".
file(GLOB _zv_protos CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.proto)
if(_zv_protos)
  add_library(zv_proto STATIC)
  set(_zv_proto_out ${CMAKE_CURRENT_BINARY_DIR}/protocol)
  file(MAKE_DIRECTORY ${_zv_proto_out})
  protobuf_generate(TARGET zv_proto LANGUAGE cpp APPEND_PATH PROTOS ${_zv_protos}
                    IMPORT_DIRS ${CMAKE_CURRENT_LIST_DIR}
                    PROTOC_OUT_DIR ${_zv_proto_out})
  target_include_directories(zv_proto PUBLIC ${_zv_proto_out})
  target_link_libraries(zv_proto PUBLIC protobuf::libprotobuf-lite)
  # Generated code is not ours to warn about.
  target_compile_options(zv_proto PRIVATE -w)
endif()
