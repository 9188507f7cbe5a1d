# Cross build for 64-bit Arm Linux from an x86-64 Debian host, with Debian's
# cross compiler (g++-aarch64-linux-gnu: the same g++, libstdc++ and glibc
# release as the host build, for the other architecture). The static preset
# links everything in, so the result runs on any aarch64 Linux.
#
# Built test programs run on the host through qemu-user (qemu-aarch64-static,
# Debian's qemu-user-static) when it is installed: CTest and GoogleTest's test
# discovery both go through CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VANTREL_QEMU_AARCH64 qemu-aarch64-static)
if(VANTREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTREL_QEMU_AARCH64}")
endif()
