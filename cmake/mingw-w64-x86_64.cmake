# Cross build for 64-bit Windows with Debian's mingw-w64. The posix-threads
# compiler is the one whose libstdc++ has std::thread and std::mutex; the
# win32-threads default has neither.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CHIME_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CHIME_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CHIME_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${CHIME_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CHIME_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static run-time libraries: the program then needs only DLLs that every
# Windows system has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built for Windows run here under Wine's 64-bit loader, which
# Debian keeps out of PATH. scripts/wine/wine-run.sh sets up the prefix.
get_filename_component(CHIME_TOOLCHAIN_DIR "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CHIME_TOOLCHAIN_DIR}/scripts/wine/wine-run.sh)
