# Cross-builds for 64-bit ARM Linux from Debian with g++-aarch64-linux-gnu.
# The programs link against the cross C library in /usr/aarch64-linux-gnu,
# which is also where qemu-aarch64 finds it when the tests run them.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ARM64_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ARM64_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ARM64_PREFIX}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ARM64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run the programs under user-mode emulation.
find_program(MEADOWLIGHTS_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(MEADOWLIGHTS_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MEADOWLIGHTS_QEMU_AARCH64} -L /usr/${ARM64_PREFIX})
endif()
