# Two Debian packages from the install rules: tessel-apserver (component
# "server") and tessel (component "station"). Build them with
# scripts/build-packages.sh.

set(TESSEL_MAINTAINER "Tessel maintainers <tessel@example.org>")
set(TESSEL_DEB_VERSION "${PROJECT_VERSION}-1")

# What Debian wants in every package's doc folder: the copyright and a
# compressed changelog; man pages compressed too.
set(_generated "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_generated}")
foreach(_package tessel-apserver tessel)
    set(PACKAGE ${_package})
    set(VERSION ${TESSEL_DEB_VERSION})
    set(MAINTAINER ${TESSEL_MAINTAINER})
    configure_file(changelog.in "${_generated}/${_package}/changelog.Debian" @ONLY)
    execute_process(COMMAND gzip -9nf "${_generated}/${_package}/changelog.Debian")
endforeach()
set(VERSION ${PROJECT_VERSION})
foreach(_page tessel-apserver.8 tessel-apserver-check.8 tessel-stamp.1 tessel.1 tessel-fru.1)
    configure_file(${_page} "${_generated}/${_page}" @ONLY)
    execute_process(COMMAND gzip -9nf "${_generated}/${_page}")
endforeach()

install(FILES tessel-apserver.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES tessel-apserver.default DESTINATION /etc/default RENAME tessel-apserver
    COMPONENT server)
install(FILES "${_generated}/tessel-apserver.8.gz" "${_generated}/tessel-apserver-check.8.gz"
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(PROGRAMS tessel-stamp DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES "${_generated}/tessel-stamp.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES copyright "${_generated}/tessel-apserver/changelog.Debian.gz"
    ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessel-apserver COMPONENT server)
# What setting up a plant database takes, so that the guide needs no source
# tree: the schemas, the read-only role, a pg_hba.conf line, the demo data.
set(_setup ${CMAKE_INSTALL_DATADIR}/tessel-apserver)
install(FILES ${PROJECT_SOURCE_DIR}/db/sqlite/schema.sql DESTINATION ${_setup}/sqlite
    COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/db/postgresql/schema.sql sql/role.sql sql/pg_hba.conf.example
    DESTINATION ${_setup}/postgresql COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/db/demo.sql DESTINATION ${_setup} COMPONENT server)
# The alert rules for Prometheus (docs/operations.md, "Monitoring").
install(FILES prometheus/tessel-apserver.rules.yml DESTINATION ${_setup}/prometheus
    COMPONENT server)

install(FILES tessel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT station)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hand-off/posix/send.bat DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel
    COMPONENT station)
install(PROGRAMS start-tessel DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel COMPONENT station)
install(FILES "${_generated}/tessel.1.gz" "${_generated}/tessel-fru.1.gz"
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT station)
install(FILES copyright "${_generated}/tessel/changelog.Debian.gz"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessel COMPONENT station)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessel)
set(CPACK_PACKAGE_VENDOR "Tessel")
set(CPACK_PACKAGE_CONTACT "${TESSEL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server station)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessel.example.org/")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tessel-apserver)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# Qt loads its SQL drivers as plugins, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, libqt6sql6-sqlite, libqt6sql6-psql")
# tessel-stamp's tools: binutils for the program's block, msitools and gcab
# for the MSI, openssl to read a CA's certificates; sqlite3 for the guide's steps
# that make and check a SQLite plant database.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "binutils, gcab, msitools, openssl, sqlite3")
string(CONCAT CPACK_COMPONENT_SERVER_DESCRIPTION
    "application server of the Tessel line stations\n"
    "tessel-apserver answers the stations' queries on TCP port 211 from a SQLite\n"
    "file or a PostgreSQL database, read-only. The package holds the systemd\n"
    "service (an unprivileged user, port 211 through CAP_NET_BIND_SERVICE),\n"
    "its config file /etc/default/tessel-apserver, the health check\n"
    "tessel-apserver-check for monitoring, and the plant database's schemas\n"
    "and read-only role as SQL in /usr/share/tessel-apserver, and tessel-stamp,\n"
    "which puts the site's server address into the station's packages.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/server-scripts/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/server-scripts/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/server-scripts/postrm"
    "${CMAKE_CURRENT_LIST_DIR}/server-scripts/conffiles")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME tessel)
set(CPACK_DEBIAN_STATION_PACKAGE_SECTION misc)
# The window needs Qt's xcb platform plugin, a plugin again, and a font that
# draws its Traditional Chinese labels (the small one first).
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-wqy-microhei | fonts-noto-cjk")
# The server it reaches ends the synopsis and the description; tessel-stamp
# rewrites both lines in a site's copy.
string(CONCAT CPACK_COMPONENT_STATION_DESCRIPTION
    "operator station of a Tessel line, server ${TESSEL_SERVER_ADDRESS}\n"
    "tessel is the one-window station of a line that builds server units: it\n"
    "reads serial numbers, asks the Tessel application server which boards\n"
    "belong to the unit, writes their Vital Product Data to VPD.TXT and runs\n"
    "the hand-off send.bat. The desktop entry starts it in ~/Tessel, with a copy\n"
    "of the reference send.bat, which runs tessel-fru: VPD.TXT into IPMI FRU\n"
    "images.\n"
    ".\n"
    "Application server: ${TESSEL_STATION_SETTINGS}.")

include(CPack)
