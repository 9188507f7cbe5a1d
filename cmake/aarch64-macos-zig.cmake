# Cross build for macOS on 64-bit Arm from a Linux host, with the Zig
# toolchain's `zig c++`, which carries the macOS headers and libc++ itself, so
# no SDK is needed. Only compiling and linking are checked this way: nothing
# built here can run on the build host. The tests are off unless asked for
# with -DVANTREL_TESTS=ON and -DVANTREL_GTEST_SOURCE=<GoogleTest sources>
# (scripts/macos-cross-build.sh does); they are then built and not run.
#
# The zig binary is taken from -DVANTREL_ZIG=..., else from the environment
# variable VANTREL_ZIG, else scripts/install-zig.sh installs it (once) and
# names it.

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
# macOS 11 is the first release on Arm (zig raises the floor to its own
# oldest supported release, 11.7).
set(CMAKE_SYSTEM_VERSION 20.0)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

if(NOT VANTREL_ZIG)
  if(DEFINED ENV{VANTREL_ZIG})
    set(VANTREL_ZIG "$ENV{VANTREL_ZIG}")
  else()
    execute_process(
      COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/install-zig.sh"
      OUTPUT_VARIABLE VANTREL_ZIG
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _zig_result)
    if(NOT _zig_result EQUAL 0)
      message(FATAL_ERROR "scripts/install-zig.sh failed; pass -DVANTREL_ZIG=/path/to/zig")
    endif()
  endif()
  set(VANTREL_ZIG "${VANTREL_ZIG}" CACHE FILEPATH "The zig binary of the macOS cross build")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_ZIG)
if(NOT EXISTS "${VANTREL_ZIG}")
  message(FATAL_ERROR "no zig binary at '${VANTREL_ZIG}'")
endif()

# CMake wants one program per tool, while zig takes the tool as its first
# argument: small wrappers, written beside the build, fix the target too. The
# compiler's drops -Wl,-v, which CMake's probe of the compiler passes and
# zig's linker refuses.
set(_zig_wrappers "${CMAKE_BINARY_DIR}/zig-wrappers")
function(_vantrel_zig_wrapper name body)
  # CONFIGURE writes only when the text changes, so a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT "${_zig_wrappers}/${name}" CONTENT "#!/bin/sh\n${body}" @ONLY)
  file(CHMOD "${_zig_wrappers}/${name}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                WORLD_READ WORLD_EXECUTE)
endfunction()
_vantrel_zig_wrapper(c++ [=[
for arg do
  shift
  [ "$arg" = "-Wl,-v" ] || set -- "$@" "$arg"
done
exec "@VANTREL_ZIG@" c++ -target aarch64-macos "$@"
]=])
_vantrel_zig_wrapper(ar "exec \"${VANTREL_ZIG}\" ar \"$@\"\n")
_vantrel_zig_wrapper(ranlib "exec \"${VANTREL_ZIG}\" ranlib \"$@\"\n")

set(CMAKE_CXX_COMPILER "${_zig_wrappers}/c++")
set(CMAKE_AR "${_zig_wrappers}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_zig_wrappers}/ranlib" CACHE FILEPATH "")

# Look for headers and libraries only in what zig brings, never in the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
