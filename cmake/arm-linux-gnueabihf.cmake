# 32-bit ARM Linux with hardware floating point: Debian's armhf (ARMv7,
# VFPv3-D16, Thumb-2, the compiler's defaults).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CHIME_TARGET_TRIPLET arm-linux-gnueabihf)
set(CHIME_QEMU /usr/bin/qemu-arm-static)
set(CHIME_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
