# The transport's Qt-free core: reorder buffer, event dispatcher, input sender.
zv_add_test(transport_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReorderBufferTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EventDispatcherTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/InputSenderTest.cpp
  LIBS zv_transport_core
  LABELS tsan
  TIMEOUT 120)
