zv_add_test(recovery_journal_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryJournalTest.cpp
  LIBS zv_diagnostics)
zv_add_test(path_inspector_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PathInspectorTest.cpp
  LIBS zv_diagnostics Qt6::Test)
