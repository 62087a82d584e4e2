# Debian packages, one per family, built from this tree's install rules by
# packaging/build-debs.cmake: the `debs` target writes them to SPORN_DEB_OUT.
# What goes in each package comes from the declarations of cmake/Programs.cmake;
# this file adds what Debian asks of every package and the maintainer's files
# of packaging/.

set(SPORN_DEB_MAINTAINER "Sporn Tools Maintainers <maintainers@sporn.example>")
set(SPORN_DEB_OUT ${CMAKE_BINARY_DIR}/debs CACHE PATH "where the debs target writes the packages")
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86")
  set(SPORN_DEB_ARCH i386)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE SPORN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# Packages that the maintainer's scripts or the design need beside those that
# the ELF files name.
set(SPORN_DEB_kelvor_DEPENDS adduser)
# The plug-in names no library: it binds the C library through its host.
set(SPORN_DEB_owner_DEPENDS libc6)

set(pkgsrc ${PROJECT_SOURCE_DIR}/packaging)
set(pkgbin ${CMAKE_BINARY_DIR}/packaging)
string(REGEX REPLACE "^/" "" OWNER_PLUGIN_DIR_REL "${OWNER_PLUGIN_DIR}")

add_custom_command(OUTPUT ${pkgbin}/changelog.gz
  COMMAND gzip -9 -n -c ${pkgsrc}/changelog > ${pkgbin}/changelog.gz
  DEPENDS ${pkgsrc}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(package_docs ALL DEPENDS ${pkgbin}/changelog.gz)

get_property(SPORN_PACKAGES GLOBAL PROPERTY SPORN_PACKAGES)
set(manifest "set(SPORN_DEB_VERSION \"${PROJECT_VERSION}\")\n")
string(APPEND manifest "set(SPORN_DEB_ARCH \"${SPORN_DEB_ARCH}\")\n")
string(APPEND manifest "set(SPORN_DEB_MAINTAINER \"${SPORN_DEB_MAINTAINER}\")\n")
string(APPEND manifest "set(SPORN_BUILD_DIR \"${CMAKE_BINARY_DIR}\")\n")
string(APPEND manifest "set(SPORN_PACKAGES \"${SPORN_PACKAGES}\")\n")
set(deliverables)
foreach(package ${SPORN_PACKAGES})
  set(deb sporn-${package})
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb})
  install(FILES ${pkgsrc}/copyright ${pkgbin}/changelog.gz DESTINATION ${docdir} COMPONENT ${package})
  sporn_record(${package} FILES ${CMAKE_INSTALL_PREFIX}/${docdir}/copyright ${CMAKE_INSTALL_PREFIX}/${docdir}/changelog.gz)

  configure_file(${pkgsrc}/${deb}.control.in ${pkgbin}/${deb}.control @ONLY)
  set(scripts)
  foreach(script postinst postrm)
    if(EXISTS ${pkgsrc}/${deb}.${script}.in)
      configure_file(${pkgsrc}/${deb}.${script}.in ${pkgbin}/${deb}.${script} @ONLY)
      list(APPEND scripts ${pkgbin}/${deb}.${script})
    endif()
  endforeach()
  if(EXISTS ${pkgsrc}/${deb}.tmpfiles.in)
    configure_file(${pkgsrc}/${deb}.tmpfiles.in ${pkgbin}/${deb}.conf @ONLY)
    install(FILES ${pkgbin}/${deb}.conf DESTINATION ${SPORN_TMPFILES_DIR} COMPONENT ${package})
    sporn_record(${package} FILES ${SPORN_TMPFILES_DIR}/${deb}.conf)
  endif()
  if(EXISTS ${pkgsrc}/${deb}.lintian-overrides.in)
    configure_file(${pkgsrc}/${deb}.lintian-overrides.in ${pkgbin}/${deb}.lintian-overrides.in @ONLY)
    file(GENERATE OUTPUT ${pkgbin}/${deb}.lintian-overrides INPUT ${pkgbin}/${deb}.lintian-overrides.in)
    install(FILES ${pkgbin}/${deb}.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${deb} COMPONENT ${package})
    sporn_record(${package} FILES ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides/${deb})
  endif()

  string(APPEND manifest "set(SPORN_DEB_${package}_CONTROL \"${pkgbin}/${deb}.control\")\n")
  string(APPEND manifest "set(SPORN_DEB_${package}_SCRIPTS \"${scripts}\")\n")
  string(APPEND manifest "set(SPORN_DEB_${package}_DEPENDS \"${SPORN_DEB_${package}_DEPENDS}\")\n")
  get_property(programs GLOBAL PROPERTY SPORN_PACKAGE_${package}_PROGRAMS)
  get_property(plugins GLOBAL PROPERTY SPORN_PACKAGE_${package}_PLUGINS)
  list(APPEND deliverables ${programs} ${plugins})
endforeach()
file(WRITE ${pkgbin}/manifest.cmake "${manifest}")

add_custom_target(debs
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${pkgbin}/manifest.cmake -DOUT=${SPORN_DEB_OUT}
          -P ${pkgsrc}/build-debs.cmake
  COMMENT "Building the Debian packages in ${SPORN_DEB_OUT}"
  VERBATIM)
add_dependencies(debs ${deliverables} manpages package_docs)
