# pathfold: the link-resolving path printer. Its line handling is a library of its own so that
# the tests and the fuzz target drive the same code.
add_library(pathfold_fold OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/pathfold_fold.cpp)
target_include_directories(pathfold_fold PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
if(SPORN_SANITIZE)
  target_compile_options(pathfold_fold PRIVATE ${SPORN_SAN_FLAGS})
endif()

sporn_program(NAME pathfold SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pathfold.cpp PACKAGE audit MAN pathfold.1)
target_link_libraries(pathfold PRIVATE pathfold_fold)
