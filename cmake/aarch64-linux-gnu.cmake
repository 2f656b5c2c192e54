# 64-bit ARM Linux: Debian's arm64, Raspberry Pi OS 64-bit.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CHIME_TARGET_TRIPLET aarch64-linux-gnu)
set(CHIME_QEMU /usr/bin/qemu-aarch64-static)
set(CHIME_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
