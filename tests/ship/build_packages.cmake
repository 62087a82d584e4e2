# cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DDIR=out -P build_packages.cmake
# Builds the Debian packages afresh into DIR.
file(REMOVE_RECURSE ${DIR})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc})")
endif()
