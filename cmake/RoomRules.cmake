# Fails the build when a source includes a header of a room it may not use
# (see the room list in the top CMakeLists.txt). Linking alone cannot catch
# this: a header-only use of a forbidden room links fine.
file(GLOB_RECURSE _room_checked_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/server/*.h ${CMAKE_SOURCE_DIR}/server/*.cpp
  ${CMAKE_SOURCE_DIR}/router/*.h ${CMAKE_SOURCE_DIR}/router/*.cpp
  ${CMAKE_SOURCE_DIR}/logging/*.h ${CMAKE_SOURCE_DIR}/logging/*.cpp
  ${CMAKE_SOURCE_DIR}/cmd/vantrel-probe/*.h ${CMAKE_SOURCE_DIR}/cmd/vantrel-probe/*.cpp)
set(_room_stamp ${CMAKE_BINARY_DIR}/room_rules.stamp)
add_custom_command(OUTPUT ${_room_stamp}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${_room_stamp}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_room_rules.cmake
  DEPENDS ${_room_checked_sources} ${CMAKE_SOURCE_DIR}/cmake/check_room_rules.cmake
  COMMENT "Checking which rooms each source includes"
  VERBATIM)
add_custom_target(room_rules ALL DEPENDS ${_room_stamp})
foreach(_room http runtime logging process conn server router)
  add_dependencies(vantrel_${_room} room_rules)
endforeach()
