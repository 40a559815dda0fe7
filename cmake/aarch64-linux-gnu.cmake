# Cross-building for 64-bit ARM (Debian arm64) with Debian's g++-aarch64-linux-gnu;
# the tests run under qemu-aarch64 (qemu-user): scripts/cross arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOBRANE_CROSS_TRIPLE aarch64-linux-gnu)
set(TOBRANE_QEMU qemu-aarch64)
set(TOBRANE_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
