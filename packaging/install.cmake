# Install layout and the Debian package of the whole project: the shim
# libraries and mod_vo1.so install themselves into lib/vostrel; here the
# agent's systemd unit, the example configuration and CPack.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vostrel.yaml.example
        DESTINATION share/vostrel)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vostrel-agent.service DESTINATION lib/systemd/system)
# The agent's own user and group, and its directory with the group's modes.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vostrel.sysusers DESTINATION lib/sysusers.d
        RENAME vostrel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vostrel.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME vostrel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/agent/API.md DESTINATION share/doc/vostrel)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vostrel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vostrel maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "meter of live HTTP traffic inside web servers, with its agent")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
