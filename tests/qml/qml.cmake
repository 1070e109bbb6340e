zv_add_test(qml_module_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QmlModuleTest.cpp
  LIBS zv_app)
