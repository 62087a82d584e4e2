# lumo-sensors tests: the real program over the real libsensors.

sporn_test(sensors_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sensors_probe_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sensors_command_test.cpp
  LIBS ${SENSORS_LIBRARY})
target_include_directories(sensors_test PRIVATE ${SENSORS_INCLUDE_DIR})
add_dependencies(sensors_test lumo-sensors)
