# The session overlay: one Qt Quick test file per part of it, against the fake
# controller; the tests write screenshots of the overlay's pages to the build folder.
zv_add_qml_test(qml_overlay QML_DIR ${CMAKE_CURRENT_LIST_DIR})
