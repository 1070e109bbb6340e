# The graphics provider logs on the video category.
target_link_libraries(zv_video PUBLIC zv_diagnostics)
