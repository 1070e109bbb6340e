zv_add_test(feedback_packets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeedbackPacketsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FeedbackReceiverTest.cpp
  LIBS zv_feedback)
