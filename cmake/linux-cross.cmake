# What the Linux cross toolchain files share: Debian's cross compiler for
# TOBRANE_CROSS_TRIPLE (g++-<triple>), the target's libraries under
# /usr/<triple> (Debian's cross packages) or in the multiarch folders of / (the
# <arch> packages, /usr/lib/<triple>), and qemu-user to run what is built
# (tests, try-runs) with a library root of its own, so that no binfmt
# registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${TOBRANE_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TOBRANE_CROSS_TRIPLE} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOBRANE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# qemu-user's library root. Where the target's multiarch libc is installed
# (libc6:<arch>), the loader's cache names its libraries, so the root is /:
# a loader and a libc of the two installations mixed make a forked process
# hang. Elsewhere it is /usr/<triple>.
if(EXISTS /usr/lib/${TOBRANE_CROSS_TRIPLE}/libc.so.6)
  set(TOBRANE_QEMU_ROOT /)
else()
  set(TOBRANE_QEMU_ROOT /usr/${TOBRANE_CROSS_TRIPLE})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOBRANE_QEMU} -L ${TOBRANE_QEMU_ROOT})
