# The protections a network daemon that reads untrusted bytes all day is
# built with: a strong stack protector, fortified libc calls at the highest
# level the toolchain knows, stack-clash probes, control-flow protection where
# the target has it (CET on x86-64, BTI and pointer authentication on arm64),
# full RELRO with immediate binding, and a position-independent executable,
# static ones included, where the link allows. Each flag is taken only when
# the compiler accepts it for the target, so a toolchain without one still
# builds. Sanitizer builds skip it: they instrument the same places their
# own way. VANTREL_HARDEN=OFF builds without, to measure what it costs.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(VANTREL_HARDEN "Build with the stack protector, fortified calls, stack-clash and control-flow protection, full RELRO and PIE" ON)

function(vantrel_take_flag flag)
  # A flag the target cannot use is at most a warning ("argument unused"),
  # and warnings are errors here.
  string(MAKE_C_IDENTIFIER "VANTREL_CXX_TAKES${flag}" _var)
  set(CMAKE_REQUIRED_FLAGS -Werror)
  check_cxx_compiler_flag("${flag}" ${_var})
  unset(CMAKE_REQUIRED_FLAGS)
  if(${_var})
    add_compile_options("${flag}")
  endif()
endfunction()

if(VANTREL_HARDEN AND NOT VANTREL_SANITIZE)
  vantrel_take_flag(-fstack-protector-strong)
  vantrel_take_flag(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    vantrel_take_flag(-fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    vantrel_take_flag(-mbranch-protection=standard)
  endif()

  # Level 3 checks the sizes the compiler can only work out at run time; a
  # C library that knows only level 2 takes 3 as 2. Fortification needs the
  # optimiser, so a Debug build goes without (it would warn, and warnings
  # are errors). A compiler that predefines a level of its own is overridden.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -Werror")
  check_cxx_source_compiles("#include <cstring>
    int main(int argc, char** argv) { char b[8]; std::strcpy(b, argc > 1 ? argv[1] : \"\"); return b[0]; }"
    VANTREL_CXX_HAS_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(VANTREL_CXX_HAS_FORTIFY_3)
    set(_level 3)
  else()
    set(_level 2)
  endif()
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${_level}>")

  if(NOT APPLE)
    # Full RELRO: the relocated tables are read-only once the loader (or,
    # linked statically, the start-up code) has filled them.
    add_link_options(-Wl,-z,relro,-z,now)
  endif()

  # A static executable is position-independent too where the C library
  # has the start-up code for it (glibc does): -static-pie, which a later
  # -pie would turn back into a dynamic link, so CMake's own PIE switch
  # stays off there.
  if(VANTREL_STATIC)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    check_cxx_source_compiles("int main() { return 0; }" VANTREL_CXX_LINKS_STATIC_PIE)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(VANTREL_CXX_LINKS_STATIC_PIE)
      add_compile_options(-fPIE)
      set(VANTREL_STATIC_PIE ON)
    endif()
  else()
    check_pie_supported(LANGUAGES CXX)
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
      set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    endif()
  endif()
endif()
