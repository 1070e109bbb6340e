zv_add_test(scream_sender_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamSenderTest.cpp
  LIBS zv_scream)

zv_add_test(scream_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamControllerTest.cpp
  LIBS zv_scream_sender)
