zv_add_fuzzer(feedback_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeedbackFuzz.cpp
  LIBS zv_feedback
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/feedback-corpus)

zv_add_fuzzer(video_receiver_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeedbackReceiverFuzz.cpp
  LIBS zv_video_receiver zv_test_packetizer
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/video-receiver-corpus)

zv_add_fuzzer(feedback_sender_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeedbackSenderFuzz.cpp
  LIBS zv_scream_sender)
