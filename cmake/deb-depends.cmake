# Read by cpack in a cross build (CPACK_PROJECT_CONFIG_FILE): the Depends: line
# of the Debian package, worked out as dpkg-shlibdeps would do natively.
#
# - The libraries: the NEEDED entries of tobrane's dynamic section (readelf -d).
# - The package of each: the shlibs file of Debian's cross library package for
#   the architecture (/var/lib/dpkg/info/<package>-<arch>-cross.shlibs, for
#   example "libc 6 libc6:armhf (>= 2.36)"), the architecture qualifier dropped.
# - The least version: from the newest symbol version tobrane needs of that
#   library (readelf -V): GLIBC_2.34 asks for libc6 (>= 2.34), GCC_3.5 for
#   libgcc-s1 (>= 3.5), GLIBCXX_3.4.30 for libstdc++6 (>= 12), the GCC release
#   that brought it. A library with no such version keeps the shlibs file's.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

execute_process(COMMAND ${CPACK_TOBRANE_READELF} --wide --dynamic --version-info ${CPACK_TOBRANE_EXECUTABLE}
                OUTPUT_VARIABLE elf RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf cannot read ${CPACK_TOBRANE_EXECUTABLE}")
endif()

file(GLOB shlibs_files /var/lib/dpkg/info/*-${CPACK_TOBRANE_CROSS_ARCHITECTURE}-cross.shlibs)
set(shlibs "")
foreach(file IN LISTS shlibs_files)
  file(STRINGS ${file} lines)
  list(APPEND shlibs ${lines})
endforeach()

# The GCC release whose libstdc++ first had each GLIBCXX_3.4.N (GCC's ABI list).
set(glibcxx_releases 19=4.8 20=4.9 21=5 22=6 23=7 24=7.2 25=8 26=9 27=9.2 28=9.3 29=11 30=12 31=13 32=13.2 33=14)

# The versions of each library, as "file|version" pairs, from the version
# needs: a "File: libc.so.6" line, then its "Name: GLIBC_2.34" lines.
string(REPLACE "\n" ";" lines "${elf}")
set(current "")
set(needs "")
foreach(line IN LISTS lines)
  if(line MATCHES "File: ([^ ]+)")
    set(current ${CMAKE_MATCH_1})
  elseif(current AND line MATCHES "Name: (GLIBC|GCC|GLIBCXX)_([0-9.]+)")
    set(version ${CMAKE_MATCH_2})
    if(CMAKE_MATCH_1 STREQUAL "GLIBCXX")
      string(REGEX REPLACE "^3\\.4\\.?" "" minor "${version}")
      set(version "")
      foreach(pair IN LISTS glibcxx_releases)
        if(pair MATCHES "^${minor}=(.*)$")
          set(version ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
    if(version)
      list(APPEND needs "${current}|${version}")
    endif()
  endif()
endforeach()

string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed_entries "${elf}")
set(packages "")
foreach(entry IN LISTS needed_entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "^(.+)\\.so\\.([0-9.]+)$")
    message(FATAL_ERROR "tobrane links ${library}, whose name gives no shlibs entry")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(soversion ${CMAKE_MATCH_2})
  set(template "")
  # Plain prefixes, not patterns: library names hold "+" and ".".
  foreach(line IN LISTS shlibs)
    string(FIND "${line}" "${name} ${soversion} " at)
    if(at EQUAL 0)
      string(LENGTH "${name} ${soversion} " skip)
      string(SUBSTRING "${line}" ${skip} -1 template)
      break()
    endif()
  endforeach()
  if(NOT template)
    message(FATAL_ERROR "no shlibs entry of the ${CPACK_TOBRANE_CROSS_ARCHITECTURE} cross packages names ${library}")
  endif()
  # "libc6:armhf (>= 2.36)": the package without the architecture, its version.
  string(REGEX REPLACE "^([^ :(]+).*" "\\1" package "${template}")
  set(least "")
  if(template MATCHES "\\(>= ([^)]+)\\)")
    set(least ${CMAKE_MATCH_1})
  endif()
  set(newest "")
  foreach(need IN LISTS needs)
    string(FIND "${need}" "${library}|" at)
    if(at EQUAL 0)
      string(REGEX REPLACE "^.*\\|" "" version "${need}")
      if(NOT newest OR version VERSION_GREATER newest)
        set(newest ${version})
      endif()
    endif()
  endforeach()
  if(newest)
    set(least ${newest})
  endif()
  # Two libraries of one package (libc.so.6, libm.so.6): the higher version.
  if(DEFINED least_of_${package})
    if(least VERSION_GREATER least_of_${package})
      set(least_of_${package} ${least})
    endif()
  else()
    list(APPEND packages ${package})
    set(least_of_${package} ${least})
  endif()
endforeach()

list(SORT packages)
set(depends "")
foreach(package IN LISTS packages)
  if(least_of_${package})
    list(APPEND depends "${package} (>= ${least_of_${package}})")
  else()
    list(APPEND depends "${package}")
  endif()
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
