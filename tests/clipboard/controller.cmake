# On the test display's real X clipboard, cross-checked with xclip. The optimised build runs
# it too: the GUI thread's longest turn while the host's largest texts are taken up is
# bounded there.
zv_add_test(clipboard_controller_test DISPLAY OPTIMISED
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClipboardControllerTest.cpp
            LIBS zv_clipboard Qt6::Gui Qt6::Test ZLIB::ZLIB)

# End to end with the local test host over a real session, on the test display's X
# clipboard; opens sockets, so it runs inside the namespace of scripts/with-test-services.
# The test host (tests/host) is defined after this file, under the same condition.
if(TARGET zv_transport AND TARGET zv_session AND TARGET zv_session_media_tracks)
  zv_add_test(clipboard_end_to_end_test DISPLAY
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClipboardEndToEndTest.cpp
              LIBS zv_clipboard zv_transport Qt6::Gui Qt6::Test
              LABELS network
              TIMEOUT 120)
  if(TARGET clipboard_end_to_end_test)
    zv_test_uses_host(clipboard_end_to_end_test)
  endif()
endif()

# Both own and read the one X clipboard of the test display: one at a time.
foreach(test IN ITEMS clipboard_controller_test clipboard_end_to_end_test)
  if(TEST ${test})
    set_property(TEST ${test} PROPERTY RESOURCE_LOCK zv_x_clipboard)
  endif()
endforeach()
