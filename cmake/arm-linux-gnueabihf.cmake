# Cross-building for 32-bit ARM, hard float (Debian armhf) with Debian's g++-arm-linux-gnueabihf;
# the tests run under qemu-arm (qemu-user): scripts/cross armhf
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TOBRANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(TOBRANE_QEMU qemu-arm)
set(TOBRANE_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
