# What the ARM Linux toolchain files share: Debian's cross compiler for
# CHIME_TARGET_TRIPLET, the target's libraries from its multiarch folders,
# and qemu-user (CHIME_QEMU) to run what is built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CHIME_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CHIME_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CHIME_TARGET_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${CHIME_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the target's own .pc files: the host's would hand
# the build libraries of the wrong architecture.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CHIME_TARGET_TRIPLET}/pkgconfig)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CHIME_QEMU})
