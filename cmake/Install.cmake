# Everything an operator gets next to the binary: the service definitions, the
# manual page and the documentation, each in its conventional place under the
# prefix; and the packaging of that tree as a .deb (cpack -G DEB).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(VANTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed, relative to the prefix")
set(VANTREL_LAUNCHD_DIR "${CMAKE_INSTALL_DATADIR}/vantrel/launchd" CACHE STRING
  "Where the launchd property list is installed, relative to the prefix")
set(VANTREL_PACKAGE_MAINTAINER "vantrel developers <vantrel@localhost>" CACHE STRING
  "Maintainer field of the .deb")

set(_vantrel_dist "${PROJECT_SOURCE_DIR}/dist")
set(_vantrel_staged "${PROJECT_BINARY_DIR}/dist")
set(_vantrel_plist "org.vantrel.vantrel.plist")

# The unit and the property list name the binary by its full path, and that
# path is known only when installing: `cmake --install --prefix` and CPack both
# choose the prefix then. So the copies that get installed are written at
# install time, from the files in dist/ with their default path replaced.
# A tree that is laid out in one place and run from another (the .tar.gz,
# unpacked into /usr/local) names the prefix it runs from in the environment
# variable VANTREL_RUNTIME_PREFIX.
set(_vantrel_stage_code [[
  set(_bindir "@CMAKE_INSTALL_BINDIR@")
  if(NOT IS_ABSOLUTE "${_bindir}")
    if(DEFINED ENV{VANTREL_RUNTIME_PREFIX})
      set(_bindir "$ENV{VANTREL_RUNTIME_PREFIX}/${_bindir}")
    else()
      set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
    endif()
  endif()
  foreach(_entry
      "systemd/vantrel.service|ExecStart=/usr/bin/vantrel|ExecStart=${_bindir}/vantrel"
      "launchd/@_vantrel_plist@|<string>/usr/local/bin/vantrel</string>|<string>${_bindir}/vantrel</string>")
    string(REPLACE "|" ";" _entry "${_entry}")
    list(GET _entry 0 _file)
    list(GET _entry 1 _default)
    list(GET _entry 2 _actual)
    file(READ "@_vantrel_dist@/${_file}" _text)
    string(FIND "${_text}" "${_default}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "dist/${_file} no longer names the binary as '${_default}'")
    endif()
    string(REPLACE "${_default}" "${_actual}" _text "${_text}")
    get_filename_component(_name "${_file}" NAME)
    file(WRITE "@_vantrel_staged@/${_name}" "${_text}")
  endforeach()
]])
string(CONFIGURE "${_vantrel_stage_code}" _vantrel_stage_code @ONLY)
install(CODE "${_vantrel_stage_code}")

if(NOT APPLE)
  install(FILES "${_vantrel_staged}/vantrel.service"
    DESTINATION "${VANTREL_SYSTEMD_UNIT_DIR}")
endif()
install(FILES "${_vantrel_staged}/${_vantrel_plist}"
  DESTINATION "${VANTREL_LAUNCHD_DIR}")
install(FILES "${_vantrel_dist}/man/vantrel.8"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${_vantrel_dist}/man/vantrel-probe.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

if(EXISTS "${PROJECT_SOURCE_DIR}/README.md")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
if(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/docs")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}"
    FILES_MATCHING PATTERN "*.md")
endif()

# --- Packages ---------------------------------------------------------------
# Every build makes a .deb. A static build also makes a .tar.gz for any Linux
# of its architecture: vantrel-VERSION-linux-ARCH/ holding bin/ (vantrel and
# vantrel-probe), lib/systemd/
# and share/, to be unpacked into /usr/local, whose bin/vantrel the unit and
# the property list in it name.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _vantrel_arch)
if(_vantrel_arch STREQUAL "aarch64" OR _vantrel_arch STREQUAL "arm64")
  set(_vantrel_arch aarch64)
  set(_vantrel_deb_arch arm64)
elseif(_vantrel_arch STREQUAL "x86_64" OR _vantrel_arch STREQUAL "amd64")
  set(_vantrel_arch x86_64)
  set(_vantrel_deb_arch amd64)
endif()
if(VANTREL_STATIC)
  set(CPACK_GENERATOR "DEB;TGZ")
else()
  set(CPACK_GENERATOR "DEB")
endif()
set(VANTREL_ARCHIVE_PREFIX "/usr/local" CACHE STRING
  "Where the .tar.gz is meant to be unpacked: the unit and plist in it name bin/vantrel there")
set(_vantrel_cpack_options "${PROJECT_BINARY_DIR}/CPackOptions.cmake")
file(CONFIGURE OUTPUT "${_vantrel_cpack_options}" CONTENT [[
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_SET_DESTDIR OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_PACKAGE_FILE_NAME "vantrel-@PROJECT_VERSION@-linux-@_vantrel_arch@")
  set(ENV{VANTREL_RUNTIME_PREFIX} "@VANTREL_ARCHIVE_PREFIX@")
else()
  unset(ENV{VANTREL_RUNTIME_PREFIX})
endif()
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${_vantrel_cpack_options}")
set(CPACK_PACKAGE_NAME "vantrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "HTTP/1.x health-probe responder: answers /health with 200 on port 8080")
set(CPACK_PACKAGE_DESCRIPTION
  "vantrel listens on TCP port 8080 and answers a request for /health, with any method, with an empty reply of status 200. It takes no arguments, reads no configuration and keeps no state; it is meant as the target of orchestrator, container and load-balancer health checks. A hardened systemd unit is included (not enabled by default), and vantrel-probe, a health-check command that asks the service on loopback for /health and exits 0 on 200.")
# Installed under /usr, so the unit's ExecStart must read /usr/bin/vantrel:
# with DESTDIR staging the install step sees the real prefix, not CPack's
# temporary directory. In that mode CPack takes the prefix from
# CPACK_INSTALL_PREFIX; the packaging prefix is set to match.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
if(_vantrel_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_vantrel_deb_arch}")
endif()
# A dynamic binary's only run-time needs are the C and C++ libraries;
# dpkg-shlibdeps names them with the versions the binary was linked against.
# A static binary needs nothing.
find_program(VANTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTREL_DPKG_SHLIBDEPS AND NOT VANTREL_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
