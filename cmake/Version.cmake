# The version the packages and archives carry, from git, so that a tagged
# commit builds to the same version anywhere:
#   VANTREL_VERSION   given (-DVANTREL_VERSION=1.2.3, as the release workflow
#                     does from its tag), else from `git describe`: 1.2.3 on a
#                     commit tagged v1.2.3, 1.2.3+4.gabcdef1 four commits
#                     after it; else the project's own version
include_guard(GLOBAL)
find_package(Git QUIET)

set(_describe "")
if(GIT_EXECUTABLE AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --abbrev=7
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _describe
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _described)
  if(NOT _described EQUAL 0)
    set(_describe "")
  endif()
endif()

set(_version "${PROJECT_VERSION}")
if(_describe MATCHES "^v([0-9][0-9.]*)$")
  set(_version "${CMAKE_MATCH_1}")
elseif(_describe MATCHES "^v([0-9][0-9.]*)-([0-9]+)-(g[0-9a-f]+)$")
  # No hyphen: in a Debian version it would start a package revision.
  set(_version "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
endif()
if(NOT DEFINED CACHE{VANTREL_VERSION})
  set(VANTREL_VERSION "${_version}")
endif()
if(NOT VANTREL_VERSION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "VANTREL_VERSION '${VANTREL_VERSION}' is not a version (digits, letters, . + ~)")
endif()
