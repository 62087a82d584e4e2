# pathfold's line handling against a scratch tree of directories and links.
sporn_fuzz_target(pathfold_line
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pathfold_line.cpp ${CMAKE_SOURCE_DIR}/audit/pathfold_fold.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/audit)
