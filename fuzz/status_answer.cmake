# Holding a status-page answer received in chunks and reading its access count.
sporn_fuzz_target(status_answer
  SOURCES ${CMAKE_SOURCE_DIR}/tests/probes/fuzz_status_answer.cpp ${CMAKE_SOURCE_DIR}/probes/status_answer.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/probes)
