# Installation and the Debian package (cpack -G DEB): /usr/bin/tobrane, the
# man page gzipped in section 1, and the copyright file, as Debian lays them out.
include(GNUInstallDirs)

# Debian ships man pages gzipped; -n keeps the name and time out, so that the
# package's bytes do not change with the build's clock.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/tobrane.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/tobrane.1 > ${CMAKE_BINARY_DIR}/tobrane.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/tobrane.1
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/tobrane.1.gz)

install(TARGETS tobrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/tobrane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(TOBRANE_MAINTAINER "Tobrane developers <maintainers@tobrane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME tobrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tobrane developers")
set(CPACK_PACKAGE_CONTACT ${TOBRANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QWK-to-Squish import-export utility")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOBRANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tobrane moves mail between a QWK offline-mail packet and Squish message
areas. 'tobrane IN' imports a packet's MESSAGES.DAT into the Squish areas
that Tobrane.Cfg assigns to its conferences; 'tobrane OUT' exports the
locally written, unsent messages into a QWK reply file and marks them sent.
The areas are ordinary Squish files that other Squish programs share.")
# Depends: from the shared libraries the executable really links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
