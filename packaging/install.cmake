# Install layout and the Debian package of the whole project: the shim
# libraries and mod_vo1.so install themselves into lib/vostrel; here the
# agent's systemd unit, its configuration, the documentation and CPack.
set(VOSTREL_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(VOSTREL_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${VOSTREL_PACKAGING_OUT})

# The package's maintainer, in the control file, the changelog and the copyright file:
# -DVOSTREL_MAINTAINER="Name <address>" (or CPACK_PACKAGE_CONTACT), else DEBFULLNAME and DEBEMAIL
# as Debian's own tools take them, else the git user of the source tree.
if(NOT VOSTREL_MAINTAINER)
  if(CPACK_PACKAGE_CONTACT)
    set(maintainer "${CPACK_PACKAGE_CONTACT}")
  elseif(DEFINED ENV{DEBEMAIL})
    set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    find_program(VOSTREL_GIT git)
    if(VOSTREL_GIT)
      execute_process(COMMAND ${VOSTREL_GIT} -C ${PROJECT_SOURCE_DIR} config user.name
                      OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${VOSTREL_GIT} -C ${PROJECT_SOURCE_DIR} config user.email
                      OUTPUT_VARIABLE email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(name AND email)
      set(maintainer "${name} <${email}>")
    else()
      message(WARNING "no package maintainer: give -DVOSTREL_MAINTAINER=\"Name <address>\" "
                      "(or DEBFULLNAME and DEBEMAIL)")
      set(maintainer "vostrel packager <packager@localhost>")
    endif()
  endif()
  set(VOSTREL_MAINTAINER "${maintainer}" CACHE STRING "the Debian package's maintainer")
endif()
configure_file(${VOSTREL_PACKAGING}/copyright.in ${VOSTREL_PACKAGING_OUT}/copyright @ONLY)
configure_file(${VOSTREL_PACKAGING}/changelog.in ${VOSTREL_PACKAGING_OUT}/changelog @ONLY)

install(FILES ${VOSTREL_PACKAGING}/vostrel.yaml.example DESTINATION share/vostrel)
# For the administrator's Prometheus and Grafana: the alerting and recording rules, the dashboard.
install(FILES ${VOSTREL_PACKAGING}/prometheus/vostrel.rules.yml DESTINATION share/vostrel/prometheus)
install(FILES ${VOSTREL_PACKAGING}/grafana/vostrel.json DESTINATION share/vostrel/grafana)
install(FILES ${VOSTREL_PACKAGING}/vostrel-agent.service DESTINATION lib/systemd/system)
# The agent's own user and group, and its directory with the group's modes.
install(FILES ${VOSTREL_PACKAGING}/vostrel.sysusers DESTINATION lib/sysusers.d
        RENAME vostrel.conf)
install(FILES ${VOSTREL_PACKAGING}/vostrel.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME vostrel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/agent/API.md ${VOSTREL_PACKAGING_OUT}/copyright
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
    set(source ${VOSTREL_PACKAGING_OUT}/changelog)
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
set(CPACK_PACKAGE_CONTACT "${VOSTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "meter of live HTTP traffic inside Apache, nginx and lighttpd")
set(CPACK_PACKAGE_DESCRIPTION
    "A library preloaded into Debian's apache2, nginx and lighttpd (and into
IBM HTTP Server, Netscape/iPlanet servers, or Apache 1.3 with its module)
counts requests, bytes, status classes, errors and response times per server,
site and URL category in shared memory; `vostrel enable` sets a server's unit
up for it. The vostrel agent serves the figures as Prometheus metrics, JSON and
a live dashboard; Prometheus rules and a Grafana dashboard come with it.")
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
