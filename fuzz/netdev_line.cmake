# Reading one /proc/net/dev line for an interface name.
sporn_fuzz_target(netdev_line
  SOURCES ${CMAKE_SOURCE_DIR}/tests/probes/fuzz_netdev_line.cpp ${CMAKE_SOURCE_DIR}/probes/netdev_line.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/probes)
