# Installation and the packages (cpack): on Linux the Debian package, laid out
# as Debian does (/usr/bin/tobrane, the man page gzipped in section 1, the
# copyright file and the changelog, the examples); on Windows the download, a
# zip of one folder holding tobrane.exe, the user's guide (the README's part
# for users), the licence and the manual as text.
include(GNUInstallDirs)

# The changelog's newest entry is written by hand for each release; it must
# name the release that everything else takes.
file(STRINGS ${CMAKE_SOURCE_DIR}/doc/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^tobrane \\(${TOBRANE_RELEASE}\\) ")
  message(FATAL_ERROR "doc/changelog's newest entry is not of release ${TOBRANE_RELEASE}: ${changelog_top}")
endif()

# The man page with the release filled in; the scripts read the version
# from the build directory.
configure_file(${CMAKE_SOURCE_DIR}/doc/tobrane.1.in ${CMAKE_BINARY_DIR}/tobrane.1 @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/version CONTENT "@TOBRANE_RELEASE@\n" @ONLY)

set(CPACK_PACKAGE_NAME tobrane)
set(CPACK_PACKAGE_VERSION ${TOBRANE_RELEASE})
set(CPACK_PACKAGE_VENDOR "Tobrane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QWK-to-Squish import-export utility")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The user's guide: README.md up to its contributors' section, as plain
  # text (cmake/readme-guide.py).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/windows/README.plain
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/readme-guide.py ${CMAKE_SOURCE_DIR}/README.md
            ${CMAKE_BINARY_DIR}/windows/README.plain
    DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/readme-guide.py
    VERBATIM)
  # The text files with Windows line ends, the manual formatted by groff.
  set(windows_texts "")
  foreach(text README.txt=README.plain LICENSE.txt=LICENSE tobrane.txt=tobrane.1)
    string(REPLACE "=" ";" pair ${text})
    list(GET pair 0 output)
    list(GET pair 1 input)
    set(input_path ${CMAKE_SOURCE_DIR}/${input})
    set(format "")
    if(input STREQUAL "tobrane.1")
      set(input_path ${CMAKE_BINARY_DIR}/tobrane.1)
      set(format -DMAN_PAGE=ON)
    elseif(input STREQUAL "README.plain")
      set(input_path ${CMAKE_BINARY_DIR}/windows/README.plain)
    endif()
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/windows/${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${input_path} -DOUTPUT=${CMAKE_BINARY_DIR}/windows/${output} ${format}
              -P ${CMAKE_SOURCE_DIR}/cmake/windows-text.cmake
      DEPENDS ${input_path} ${CMAKE_SOURCE_DIR}/cmake/windows-text.cmake
      VERBATIM)
    list(APPEND windows_texts ${CMAKE_BINARY_DIR}/windows/${output})
  endforeach()
  add_custom_target(windows_texts ALL DEPENDS ${windows_texts})
  # Built with the program, so that cpack, which installs without building,
  # finds them after a build of tobrane alone.
  add_dependencies(tobrane windows_texts)

  install(TARGETS tobrane RUNTIME DESTINATION .)
  install(FILES ${windows_texts} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tobrane-${TOBRANE_RELEASE}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# Debian ships man pages gzipped; -n keeps the name and time out, so that the
# package's bytes do not change with the build's clock.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/tobrane.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/tobrane.1 > ${CMAKE_BINARY_DIR}/tobrane.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/tobrane.1
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/changelog
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/tobrane.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)
# Built with the program, so that cpack, which installs without building,
# finds them after a build of tobrane alone.
add_dependencies(tobrane man_page)

install(TARGETS tobrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/tobrane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The examples the manual points to: the mail-run script and the bundled
# example (a configuration, a packet and an area holding an unsent message),
# to copy into a folder of one's own and try both commands.
install(FILES ${CMAKE_SOURCE_DIR}/examples/Tobrane.Cfg ${CMAKE_SOURCE_DIR}/examples/MESSAGES.DAT
              ${CMAKE_SOURCE_DIR}/examples/general.sqd ${CMAKE_SOURCE_DIR}/examples/general.sqi
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/mail-run DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(TOBRANE_MAINTAINER "Tobrane developers <maintainers@tobrane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT ${TOBRANE_MAINTAINER})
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
  if(NOT TOBRANE_DEB_ARCHITECTURE)
    message(FATAL_ERROR "a cross build for a Debian package needs TOBRANE_DEB_ARCHITECTURE (see cmake/*-linux-*.cmake)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOBRANE_DEB_ARCHITECTURE})
endif()
# Depends: from the shared libraries the executable really links. For another
# architecture, dpkg-shlibdeps finds them in its multiarch folders and reads the
# symbols files of its installed packages (libc6:armhf, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
