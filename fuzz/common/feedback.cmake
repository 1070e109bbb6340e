zv_add_fuzzer(feedback_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeedbackFuzz.cpp
  LIBS zv_feedback
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/feedback-corpus)
