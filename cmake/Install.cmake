# Everything an operator gets next to the binary: the service definition of
# the host (the systemd unit on Linux, the launchd property list on macOS),
# the manual page, the licence and the documentation, each in its
# conventional place under the prefix; and the packaging of that tree as a
# .deb and a .tar.gz (cpack).
include_guard(GLOBAL)
include(GNUInstallDirs)
include("${PROJECT_SOURCE_DIR}/cmake/Version.cmake")

set(VANTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed, relative to the prefix")
set(VANTREL_LAUNCHD_DIR "${CMAKE_INSTALL_DATADIR}/vantrel/launchd" CACHE STRING
  "Where the launchd property list is installed, relative to the prefix")
set(VANTREL_MAINTAINER "vantrel maintainers <maintainers@vantrel.org>" CACHE STRING
  "Maintainer field of the .deb and its changelog")
set(VANTREL_HOMEPAGE "https://github.com/vantrel/vantrel")
# Directories made by installing get the same mode under any umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Debian's manual pages and changelogs are compressed, without a name or a
# time in the header (-n), so that the bytes depend on the text alone.
find_program(VANTREL_GZIP gzip REQUIRED)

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
# (Install and CPack scripts run without the project's policies: a bare
# if(ON) there reads a variable named ON, so flags go in as words.)
if(VANTREL_STATIC)
  set(_vantrel_linking static)
else()
  set(_vantrel_linking dynamic)
endif()
file(GLOB _vantrel_man_pages CONFIGURE_DEPENDS "${_vantrel_dist}/man/*.[1-9]")
set(_vantrel_man_quoted "")
foreach(_page IN LISTS _vantrel_man_pages)
  string(APPEND _vantrel_man_quoted " \"${_page}\"")
endforeach()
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

  # The changelog is dated with the commit (SOURCE_DATE_EPOCH, which
  # string(TIMESTAMP) reads) when packaging.
  string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "@_vantrel_staged@/changelog" "vantrel (@VANTREL_VERSION@) unstable; urgency=medium

  * Release @VANTREL_VERSION@. The changes are in the project's history:
    @VANTREL_HOMEPAGE@/commits/

 -- @VANTREL_MAINTAINER@  ${_date}
")
  foreach(_plain "@_vantrel_staged@/changelog"@_vantrel_man_quoted@)
    get_filename_component(_name "${_plain}" NAME)
    execute_process(COMMAND "@VANTREL_GZIP@" -9 -n -c "${_plain}"
      OUTPUT_FILE "@_vantrel_staged@/${_name}.gz" RESULT_VARIABLE _gzipped)
    if(NOT _gzipped EQUAL 0)
      message(FATAL_ERROR "gzip ${_plain} failed")
    endif()
  endforeach()

  # What only some packages carry. cpack names the package it makes in
  # VANTREL_PACKAGE (deb or tgz); a plain `cmake --install` is like tgz.
  set(_docdir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DOCDIR@")
  if("$ENV{VANTREL_PACKAGE}" STREQUAL "deb")
    # Debian's copyright file names the licence Debian ships in
    # /usr/share/common-licenses; a copy of the text would be one too many.
    if("@_vantrel_linking@" STREQUAL "static")
      file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides" TYPE FILE
        FILES "@PROJECT_SOURCE_DIR@/packaging/debian/lintian-overrides.static" RENAME vantrel)
    endif()
  else()
    file(INSTALL DESTINATION "${_docdir}" TYPE FILE FILES "@PROJECT_SOURCE_DIR@/LICENSE")
  endif()
]])
string(CONFIGURE "${_vantrel_stage_code}" _vantrel_stage_code @ONLY)
install(CODE "${_vantrel_stage_code}")

if(APPLE)
  install(FILES "${_vantrel_staged}/${_vantrel_plist}"
    DESTINATION "${VANTREL_LAUNCHD_DIR}")
else()
  install(FILES "${_vantrel_staged}/vantrel.service"
    DESTINATION "${VANTREL_SYSTEMD_UNIT_DIR}")
endif()
# Every manual page in dist/man/, in the folder of its section: compressed,
# as Debian has them, on Linux; as written on macOS, where Homebrew, which
# installs through here, keeps them so.
foreach(_page IN LISTS _vantrel_man_pages)
  get_filename_component(_name "${_page}" NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" _section "${_name}")
  if(APPLE)
    install(FILES "${_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${_section}")
  else()
    install(FILES "${_vantrel_staged}/${_name}.gz"
      DESTINATION "${CMAKE_INSTALL_MANDIR}/man${_section}")
  endif()
endforeach()

# The documents keep the layout of the repository, so that the README's
# links to docs/ work where it is installed; what it links to beyond them
# it names by the project's address.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
    "${_vantrel_staged}/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs"
  FILES_MATCHING PATTERN "*.md")

# --- Packages ---------------------------------------------------------------
# On Linux every build makes a .deb. A static build also makes a .tar.gz for
# any Linux of its architecture, vantrel-VERSION-linux-ARCH.tar.gz, and a
# macOS build a .tar.gz only, vantrel-VERSION-macos-ARCH.tar.gz: one folder
# holding bin/ (vantrel and vantrel-probe), the service definition and
# share/, to be unpacked into
# /usr/local, whose bin/vantrel the unit or property list in it names.
# Both are dated with the commit (SOURCE_DATE_EPOCH, taken from git when not
# given), so that one commit packs to the same bytes wherever and whenever
# it is built.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _vantrel_arch)
if(_vantrel_arch STREQUAL "aarch64" OR _vantrel_arch STREQUAL "arm64")
  set(_vantrel_arch aarch64)
  set(_vantrel_deb_arch arm64)
elseif(_vantrel_arch STREQUAL "x86_64" OR _vantrel_arch STREQUAL "amd64")
  set(_vantrel_arch x86_64)
  set(_vantrel_deb_arch amd64)
endif()
if(APPLE)
  set(CPACK_GENERATOR "TGZ")
  if(_vantrel_arch STREQUAL "aarch64")
    set(_vantrel_arch arm64)  # as macOS calls it
  endif()
  set(_vantrel_archive "vantrel-${VANTREL_VERSION}-macos-${_vantrel_arch}")
elseif(VANTREL_STATIC)
  set(CPACK_GENERATOR "DEB;TGZ")
  set(_vantrel_archive "vantrel-${VANTREL_VERSION}-linux-${_vantrel_arch}")
else()
  set(CPACK_GENERATOR "DEB")
  set(_vantrel_archive "vantrel-${VANTREL_VERSION}-linux-${_vantrel_arch}")
endif()
set(VANTREL_ARCHIVE_PREFIX "/usr/local" CACHE STRING
  "Where the .tar.gz is meant to be unpacked: the unit and plist in it name bin/vantrel there")
# A dynamic binary's only run-time needs are the C and C++ libraries;
# dpkg-shlibdeps (Debian: dpkg-dev) names them with the versions the binary
# was linked against. A static binary needs nothing.
find_program(VANTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(_vantrel_cpack_options "${PROJECT_BINARY_DIR}/CPackOptions.cmake")
file(CONFIGURE OUTPUT "${_vantrel_cpack_options}" CONTENT [[
# The commit's time, read when packaging: the commit may have moved on since
# the build was configured.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS "@GIT_EXECUTABLE@" AND EXISTS "@PROJECT_SOURCE_DIR@/.git")
  execute_process(COMMAND "@GIT_EXECUTABLE@" log -1 --format=%ct
    WORKING_DIRECTORY "@PROJECT_SOURCE_DIR@" OUTPUT_VARIABLE _epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
  endif()
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_SET_DESTDIR OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_PACKAGE_FILE_NAME "@_vantrel_archive@")
  set(ENV{VANTREL_RUNTIME_PREFIX} "@VANTREL_ARCHIVE_PREFIX@")
  set(ENV{VANTREL_PACKAGE} tgz)
else()
  unset(ENV{VANTREL_RUNTIME_PREFIX})
  set(ENV{VANTREL_PACKAGE} deb)
  if("@_vantrel_linking@" STREQUAL "dynamic" AND NOT EXISTS "@VANTREL_DPKG_SHLIBDEPS@")
    message(FATAL_ERROR "a .deb of the dynamic binary needs dpkg-shlibdeps for its Depends field (Debian: dpkg-dev); install it and configure again")
  endif()
endif()
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${_vantrel_cpack_options}")
set(CPACK_PACKAGE_NAME "vantrel")
set(CPACK_PACKAGE_VERSION "${VANTREL_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VANTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "HTTP/1.x health-probe responder: answers /health with 200 on port 8080")
set(CPACK_PACKAGE_DESCRIPTION [[
vantrel listens on TCP port 8080 and answers a request for /health, with
any method, with an empty reply of status 200. It takes no arguments, reads
no configuration and keeps no state; it is meant as the target of
orchestrator, container and load-balancer health checks.
.
The package runs it as a hardened systemd service, enabled and started on
installation, and brings vantrel-probe, a health-check command that asks
the service on loopback for /health and exits 0 on 200.]])
# Installed under /usr, so the unit's ExecStart must read /usr/bin/vantrel:
# with DESTDIR staging the install step sees the real prefix, not CPack's
# temporary directory. In that mode CPack takes the prefix from
# CPACK_INSTALL_PREFIX; the packaging prefix is set to match.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VANTREL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
if(_vantrel_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_vantrel_deb_arch}")
endif()
# Debian's convention for a service (deb-systemd-helper, deb-systemd-invoke):
# enabled and started on installation, stopped on removal, its links gone on
# purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
  "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
  "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(VANTREL_DPKG_SHLIBDEPS AND NOT VANTREL_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
