zv_add_test(scream_sender_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamSenderTest.cpp
  LIBS zv_scream)

zv_add_test(scream_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamControllerTest.cpp
  LIBS zv_scream_sender)

# The sender against the native video receiver across a simulated bottleneck, in virtual
# time.
zv_add_test(scream_simulation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamSimulationTest.cpp
  LIBS zv_scream_sender zv_video_receiver zv_test_packetizer)

zv_add_test(scream_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreamConcurrencyTest.cpp
  LIBS zv_scream_sender
  LABELS tsan)
