# The owner match's parse operation, built with the stub host of its tests.
sporn_fuzz_target(owner_parse
  SOURCES ${PROJECT_SOURCE_DIR}/tests/owner-match/owner_parse_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/owner-match/stub_host.cpp
          ${PROJECT_SOURCE_DIR}/owner-match/owner.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/owner-match ${PROJECT_SOURCE_DIR}/tests/owner-match)
