# Debian packages, one per family: `cpack --config CPackConfig.cmake` in the
# build directory (`make package` configures a build with prefix /usr for it).
#
# The deliverables install themselves without a component; the packages are
# assembled from the per-family rules below, so that nothing else that a build
# installs (stand-ins, test helpers) can slip into a package.

set(SPORN_PACKAGES kelvor probes audit owner)
set(SPORN_PACKAGE_kelvor_PROGRAMS kelvor)
set(SPORN_PACKAGE_probes_PROGRAMS lumo-load lumo-apache lumo-sensors lumo-netdev)
set(SPORN_PACKAGE_audit_PROGRAMS patprune patwhich pathfold)

foreach(component ${SPORN_PACKAGES})
  foreach(program ${SPORN_PACKAGE_${component}_PROGRAMS})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    endif()
  endforeach()
endforeach()
if(TARGET owner)
  install(TARGETS owner LIBRARY DESTINATION ${OWNER_PLUGIN_DIR} COMPONENT owner)
endif()

# The fixed directories that the programs use and never create themselves.
install(DIRECTORY DESTINATION ${KELVOR_SPOOL_BASE} COMPONENT kelvor)
string(REGEX REPLACE "/$" "" SPORN_FILTER_DIR "${PATWHICH_FILTER_DIR}")
install(DIRECTORY DESTINATION ${SPORN_FILTER_DIR} COMPONENT audit)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sporn)
set(CPACK_PACKAGE_VENDOR "sporn tools")
set(CPACK_PACKAGE_CONTACT "sporn tools maintainers <root@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${SPORN_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(SPORN_DEB_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE SPORN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_DEBIAN_KELVOR_PACKAGE_NAME sporn-kelvor)
set(CPACK_DEBIAN_KELVOR_PACKAGE_SECTION mail)
set(CPACK_COMPONENT_KELVOR_DESCRIPTION "mail delivery client that hands messages to a content scanner
kelvor is run by the mail transport agent once for each message. It spools
the message into a private directory under ${KELVOR_SPOOL_BASE}, hands
the directory and the envelope to the local content-scanner daemon over
the socket ${KELVOR_SOCKET_PATH}, and turns the daemon's status
into its exit status. It can also run a local delivery agent on the scanned message.

The content-scanner daemon is not part of this package.
")

set(CPACK_DEBIAN_PROBES_PACKAGE_NAME sporn-probes)
set(CPACK_DEBIAN_PROBES_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_PROBES_DESCRIPTION "monitoring probes for a graphing poller
Four small programs that each print a four-line report for a graphing
poller: two values, an uptime line and the host name.
 - lumo-load: the 5-minute load average;
 - lumo-apache: an Apache web server's total access count, read from its
   status page;
 - lumo-sensors: one or two hardware sensor readings, through libsensors;
 - lumo-netdev: a network interface's received and transmitted bytes.
")

set(CPACK_DEBIAN_AUDIT_PACKAGE_NAME sporn-audit)
set(CPACK_DEBIAN_AUDIT_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_AUDIT_DESCRIPTION "stray-file audit filters for shell pipelines
Tools that compare what is present on a system with what is expected:
 - patprune removes from a list of paths every path that a shell-style
   pattern of its pattern files covers;
 - patwhich tells which files of the filter directory ${SPORN_FILTER_DIR}
   hold a pattern that covers a path;
 - pathfold resolves the directory part of each path of a list through the
   file system and follows one level of symbolic link on its last component.

The package creates the filter directory empty.
")

set(CPACK_DEBIAN_OWNER_PACKAGE_NAME sporn-owner)
set(CPACK_DEBIAN_OWNER_PACKAGE_SECTION net)
# The plug-in names no libraries; it binds the C library through its host.
set(CPACK_DEBIAN_OWNER_PACKAGE_DEPENDS "libc6")
set(CPACK_COMPONENT_OWNER_DESCRIPTION "owner match plug-in for the packet-filter rule tool
A plug-in that the host packet-filter rule tool loads from ${OWNER_PLUGIN_DIR}
to read, check, list and save the owner match of a rule: the local user,
group, process, session or command name behind a locally generated packet.

The rule tool itself is not part of this package.
")

include(CPack)
