# pathfold tests: the line handling in process, and the program on real trees.
sporn_test(pathfold_fold_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pathfold_fold_test.cpp
  LIBS pathfold_fold)

add_library(pathfold_failrealloc MODULE ${CMAKE_CURRENT_SOURCE_DIR}/pathfold_failrealloc.cpp)
set_target_properties(pathfold_failrealloc PROPERTIES PREFIX "")

sporn_test(pathfold_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pathfold_test.cpp)
target_compile_definitions(pathfold_test PRIVATE
  PATHFOLD_FAILREALLOC="$<TARGET_FILE:pathfold_failrealloc>")
add_dependencies(pathfold_test pathfold pathfold_failrealloc)
