# The deliverables, each declared once with its sources, its Debian package and
# its manual pages. The declaration installs the target into its package's
# component and records it for man/, the packaging and the shipping tests:
#
#   sporn_program(NAME kelvor SOURCES kelvor.cpp PACKAGE kelvor MAN kelvor.1)
#   sporn_plugin(NAME owner SOURCES owner.cpp PACKAGE owner MAN owner.8)
#   sporn_manual(PAGE sporn-patterns.7 PACKAGE audit)
#   sporn_package_directory(PATH /var/lib/kelvor PACKAGE kelvor)
#
# A package PACKAGE is shipped as the Debian package sporn-PACKAGE. The records
# are global properties: SPORN_PACKAGES, SPORN_PAGES, SPORN_PAGE_<page>_PACKAGE
# and SPORN_PACKAGE_<package>_{PROGRAMS,PLUGINS,PAGES,DIRECTORIES}.

set(SPORN_TMPFILES_DIR ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)

function(sporn_record package kind)
  get_property(packages GLOBAL PROPERTY SPORN_PACKAGES)
  if(NOT package IN_LIST packages)
    set_property(GLOBAL APPEND PROPERTY SPORN_PACKAGES ${package})
  endif()
  set_property(GLOBAL APPEND PROPERTY SPORN_PACKAGE_${package}_${kind} ${ARGN})
endfunction()

function(sporn_manual)
  cmake_parse_arguments(M "" "PACKAGE" "PAGE" ${ARGN})
  if(NOT M_PACKAGE OR NOT M_PAGE)
    message(FATAL_ERROR "sporn_manual needs PAGE name.section and PACKAGE")
  endif()
  foreach(page ${M_PAGE})
    if(NOT page MATCHES "^[a-z0-9-]+\\.[1-8]$")
      message(FATAL_ERROR "manual page ${page} is not name.section")
    endif()
    set_property(GLOBAL APPEND PROPERTY SPORN_PAGES ${page})
    set_property(GLOBAL PROPERTY SPORN_PAGE_${page}_PACKAGE ${M_PACKAGE})
    sporn_record(${M_PACKAGE} PAGES ${page})
  endforeach()
endfunction()

function(sporn_package_directory)
  cmake_parse_arguments(D "" "PATH;PACKAGE" "" ${ARGN})
  install(DIRECTORY DESTINATION ${D_PATH} COMPONENT ${D_PACKAGE})
  sporn_record(${D_PACKAGE} DIRECTORIES ${D_PATH})
endfunction()

# The arguments of a deliverable, as P_NAME, P_SOURCES, P_PACKAGE and P_MAN,
# all required; with NO_INSTALL (P_NO_INSTALL), only NAME and SOURCES.
macro(sporn_parse_deliverable command)
  cmake_parse_arguments(P "NO_INSTALL" "NAME;PACKAGE" "SOURCES;MAN" ${ARGN})
  if(P_NO_INSTALL)
    if(NOT P_NAME OR NOT P_SOURCES OR P_PACKAGE OR P_MAN)
      message(FATAL_ERROR "${command} with NO_INSTALL needs NAME and SOURCES, and no PACKAGE or MAN: ${ARGN}")
    endif()
  elseif(NOT P_NAME OR NOT P_SOURCES OR NOT P_PACKAGE OR NOT P_MAN)
    message(FATAL_ERROR "${command} needs NAME, SOURCES, PACKAGE and MAN: ${ARGN}")
  endif()
endmacro()

# A program linked with libstdc++ and libgcc statically, so that it needs
# nothing but the C library (and what it names itself) at run time. One built
# for the tests alone (NO_INSTALL) is linked the same way but neither
# installed nor recorded in any package.
function(sporn_program)
  sporn_parse_deliverable(sporn_program ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_options(${P_NAME} PRIVATE -static-libstdc++ -static-libgcc)
  sporn_sanitize(${P_NAME})
  if(P_NO_INSTALL)
    return()
  endif()
  install(TARGETS ${P_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${P_PACKAGE})
  sporn_record(${P_PACKAGE} PROGRAMS ${P_NAME})
  sporn_manual(PAGE ${P_MAN} PACKAGE ${P_PACKAGE})
endfunction()

# A plug-in loaded by a host program from OWNER_PLUGIN_DIR; the caller adds
# the flags that make it freestanding.
function(sporn_plugin)
  sporn_parse_deliverable(sporn_plugin ${ARGN})
  if(P_NO_INSTALL)
    message(FATAL_ERROR "sporn_plugin has no NO_INSTALL: ${ARGN}")
  endif()
  add_library(${P_NAME} MODULE ${P_SOURCES})
  set_target_properties(${P_NAME} PROPERTIES PREFIX "" SUFFIX ".so")
  install(TARGETS ${P_NAME} LIBRARY DESTINATION ${OWNER_PLUGIN_DIR} COMPONENT ${P_PACKAGE})
  sporn_record(${P_PACKAGE} PLUGINS ${P_NAME})
  sporn_manual(PAGE ${P_MAN} PACKAGE ${P_PACKAGE})
endfunction()

# sporn_module(name sources...): a module shared by the programs of a family, an
# OBJECT library linked into each of them; its header is in the family's folder.
function(sporn_module name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  sporn_sanitize(${name})
endfunction()

# sporn_sanitize(target): the sanitizer flags of a sanitizer build.
function(sporn_sanitize target)
  if(SPORN_SANITIZE)
    target_compile_options(${target} PRIVATE ${SPORN_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${SPORN_SAN_FLAGS})
  endif()
endfunction()
