zv_add_test(qml_module_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QmlModuleTest.cpp
  LIBS zv_app)
if(TARGET qml_module_test)
  target_compile_definitions(qml_module_test PRIVATE ZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The shared controls and the main window, one Qt Quick test file per control family.
zv_add_qml_test(qml_controls QML_DIR ${CMAKE_CURRENT_LIST_DIR}/controls)
if(TARGET qml_controls)
  # A file among the module's pages that uses the module's types without importing it,
  # and its twin outside the module's tree.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/probe/ModuleTypesProbe.qml
    PROPERTIES QT_RESOURCE_ALIAS ModuleTypesProbe.qml)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/probe/ModuleTypesOutside.qml
    PROPERTIES QT_RESOURCE_ALIAS ModuleTypesOutside.qml)
  qt_add_resources(qml_controls zv_qml_probe PREFIX /qt/qml/Zorvanesse/qml/pages
    FILES ${CMAKE_CURRENT_LIST_DIR}/probe/ModuleTypesProbe.qml)
  qt_add_resources(qml_controls zv_qml_probe_outside PREFIX /zv-probe
    FILES ${CMAKE_CURRENT_LIST_DIR}/probe/ModuleTypesOutside.qml)
endif()

# The pages and session windows, one Qt Quick test file per page or window.
zv_add_qml_test(qml_pages QML_DIR ${CMAKE_CURRENT_LIST_DIR}/pages)
