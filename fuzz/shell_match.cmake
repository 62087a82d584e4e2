# shell_match against its plain definition (the pattern, a zero byte, the path).
sporn_fuzz_target(shell_match
  SOURCES ${CMAKE_SOURCE_DIR}/tests/audit/shell_match_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/tests/audit/shell_match_reference.cpp
          ${CMAKE_SOURCE_DIR}/audit/pattern/shell_match.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/audit ${CMAKE_SOURCE_DIR}/tests/audit)
