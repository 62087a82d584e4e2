# lumo-sensors: the hardware sensor probe, on libsensors.

find_path(SENSORS_INCLUDE_DIR sensors/sensors.h REQUIRED)
find_library(SENSORS_LIBRARY sensors REQUIRED)

sporn_program(NAME lumo-sensors SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lumo-sensors.cpp PACKAGE probes MAN lumo-sensors.1)
target_include_directories(lumo-sensors PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${SENSORS_INCLUDE_DIR})
target_compile_definitions(lumo-sensors PRIVATE SENSORS_CONFIG_FILE="${SENSORS_CONFIG_FILE}")
# Only the C library and libsensors are needed at run time.
target_link_options(lumo-sensors PRIVATE -Wl,--as-needed)
target_link_libraries(lumo-sensors PRIVATE probe_report ${SENSORS_LIBRARY})
