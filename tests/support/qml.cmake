# Fakes of the controller and the tray for Qt Quick tests (see FakeApp.h).
if(NOT ZV_CORE_ONLY AND TARGET Qt6::Qml)
  add_library(zv_qml_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/FakeApp.cpp ${CMAKE_CURRENT_LIST_DIR}/FakeApp.h
    ${CMAKE_CURRENT_LIST_DIR}/FakeVideoSurface.h)
  set_target_properties(zv_qml_test_support PROPERTIES AUTOMOC ON)
  target_include_directories(zv_qml_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zv_qml_test_support PUBLIC Qt6::Core Qt6::Qml Qt6::Quick)
endif()
