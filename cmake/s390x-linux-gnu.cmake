# Cross-building for IBM Z (big-endian) (Debian s390x) with Debian's g++-s390x-linux-gnu;
# the tests run under qemu-s390x (qemu-user): scripts/cross s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TOBRANE_CROSS_TRIPLE s390x-linux-gnu)
set(TOBRANE_QEMU qemu-s390x)
set(TOBRANE_DEB_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
