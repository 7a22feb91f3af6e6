# Install layout and the Debian package of the whole project: the shim
# libraries and mod_vo1.so install themselves into lib/vostrel; here the
# agent's systemd unit, its configuration, the documentation and CPack.
set(VOSTREL_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(VOSTREL_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${VOSTREL_PACKAGING_OUT})

install(FILES ${VOSTREL_PACKAGING}/vostrel.yaml.example DESTINATION share/vostrel)
install(FILES ${VOSTREL_PACKAGING}/vostrel-agent.service DESTINATION lib/systemd/system)
# The agent's own user and group, and its directory with the group's modes.
install(FILES ${VOSTREL_PACKAGING}/vostrel.sysusers DESTINATION lib/sysusers.d
        RENAME vostrel.conf)
install(FILES ${VOSTREL_PACKAGING}/vostrel.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME vostrel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/agent/API.md ${VOSTREL_PACKAGING}/copyright
        DESTINATION share/doc/vostrel)

# The configuration goes where the programs look for it, /etc/vostrel, when
# the prefix is /usr (the package, or a DESTDIR install for one); any other
# prefix gets its own etc/vostrel, so that a staged or /usr/local install
# never writes into the host's /etc. Decided when installing, since
# `cmake --install --prefix` and CPack choose the prefix then.
install(CODE "
  set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  if(CMAKE_INSTALL_PREFIX MATCHES \"/usr/?$\")
    set(etc \"\${CMAKE_INSTALL_PREFIX}/../etc\")
  endif()
  file(INSTALL \"${VOSTREL_PACKAGING}/vostrel.yaml\" DESTINATION \"\${etc}/vostrel\")
")

# Debian wants the manual page and the changelog compressed, reproducibly.
configure_file(${VOSTREL_PACKAGING}/vostrel.1.in ${VOSTREL_PACKAGING_OUT}/vostrel.1 @ONLY)
foreach(doc vostrel.1 changelog)
  if(doc STREQUAL "changelog")
    set(source ${VOSTREL_PACKAGING}/changelog)
  else()
    set(source ${VOSTREL_PACKAGING_OUT}/${doc})
  endif()
  add_custom_command(OUTPUT ${VOSTREL_PACKAGING_OUT}/${doc}.gz
                     COMMAND gzip -9nc ${source} > ${VOSTREL_PACKAGING_OUT}/${doc}.gz
                     DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(vostrel_docs ALL DEPENDS ${VOSTREL_PACKAGING_OUT}/vostrel.1.gz
                                           ${VOSTREL_PACKAGING_OUT}/changelog.gz)
install(FILES ${VOSTREL_PACKAGING_OUT}/vostrel.1.gz DESTINATION share/man/man1)
install(FILES ${VOSTREL_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/vostrel)

# dpkg keeps an administrator's changes to a conffile across upgrades.
file(WRITE ${VOSTREL_PACKAGING_OUT}/conffiles "/etc/vostrel/vostrel.yaml\n")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vostrel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A packager names themselves with -DCPACK_PACKAGE_CONTACT="Name <address>".
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "vostrel maintainers <root@localhost>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "meter of live HTTP traffic inside web servers, with its agent")
set(CPACK_PACKAGE_DESCRIPTION
    "A library preloaded into Apache, IBM HTTP Server or Netscape/iPlanet servers
(and an Apache 1.3 module) counts requests, bytes, status classes, errors and
response times per server, site and URL category in shared memory; the vostrel
agent serves them as Prometheus metrics, JSON and a live dashboard.")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst falls back on adduser where systemd-sysusers is missing; the unit
# reloads the agent with /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VOSTREL_PACKAGING}/postinst ${VOSTREL_PACKAGING}/prerm ${VOSTREL_PACKAGING}/postrm
    ${VOSTREL_PACKAGING_OUT}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries; their debug symbols in vostrel-dbgsym, by build id.
# CPack strips the files it split (CPACK_STRIP_FILES would strip them first
# and leave nothing to split): so package a build with -g, such as the
# default RelWithDebInfo.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${VOSTREL_PACKAGING}/dbgsym_fix.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
