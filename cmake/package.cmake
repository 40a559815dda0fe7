# Installation and the Debian package (cpack -G DEB): /usr/bin/tobrane, the
# man page gzipped in section 1, the copyright file and the changelog, as
# Debian lays them out.
include(GNUInstallDirs)

# Debian ships man pages gzipped; -n keeps the name and time out, so that the
# package's bytes do not change with the build's clock.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/tobrane.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/tobrane.1 > ${CMAKE_BINARY_DIR}/tobrane.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/tobrane.1
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/changelog
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/tobrane.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)

install(TARGETS tobrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/tobrane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot look into another architecture's libraries here (no
  # multiarch dpkg database for it): cmake/deb-depends.cmake works out Depends:
  # at packaging time from the libraries tobrane really links (readelf) and the
  # shlibs files of Debian's cross library packages.
  if(NOT TOBRANE_DEB_ARCHITECTURE)
    message(FATAL_ERROR "a cross build for a Debian package needs TOBRANE_DEB_ARCHITECTURE (see cmake/*-linux-*.cmake)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOBRANE_DEB_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_TOBRANE_READELF ${CMAKE_READELF})
  set(CPACK_TOBRANE_EXECUTABLE ${CMAKE_BINARY_DIR}/tobrane)
  set(CPACK_TOBRANE_CROSS_ARCHITECTURE ${TOBRANE_DEB_ARCHITECTURE})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/deb-depends.cmake)
else()
  # Depends: from the shared libraries the executable really links (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
