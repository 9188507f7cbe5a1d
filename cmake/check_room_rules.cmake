# cmake -DSOURCE_DIR=... -DSTAMP=... -P check_room_rules.cmake
# Each room may include its own headers and those of the rooms listed here.
set(_chief server/request.h server/reply_writer.h server/header_map.h server/handler.h)
# What of http the connection may use: the reader, the rules around the
# head, the reply's assembly, the server's own replies, the chunked reader
# and the Date line. The rest of http is the room's own.
set(_http_public server/http/request_reader.h server/http/request_rules.h server/http/reply_head.h
                 server/http/server_replies.h server/http/chunked_reader.h server/http/http_date.h)
set(allowed_http    server/http/ ${_chief})
set(allowed_runtime server/runtime/)
# Logging, the leaf room, may read what the build's sanitizer is: a header
# of compiler facts and no code.
set(allowed_logging logging/ server/runtime/sanitizer.h)
set(allowed_process server/process/ server/runtime/ logging/)
set(allowed_conn    server/conn/ ${_http_public} server/runtime/ server/process/ logging/ ${_chief})
set(allowed_server  server/)
set(allowed_router  router/ ${_chief})
# The health-check command shares nothing with the server it checks.
set(allowed_probe   cmd/vantrel-probe/)

function(room_of path out)
  if(path MATCHES "^server/(http|runtime|process|conn)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^server/(request|reply_writer|header_map|handler)\\.(h|cpp)$")
    # The request record and the reply writer are the http room's public face.
    set(${out} http PARENT_SCOPE)
  elseif(path MATCHES "^server/")
    set(${out} server PARENT_SCOPE)
  elseif(path MATCHES "^(router|logging)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^cmd/vantrel-probe/")
    set(${out} probe PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/server/*.h ${SOURCE_DIR}/server/*.cpp
  ${SOURCE_DIR}/router/*.h ${SOURCE_DIR}/router/*.cpp
  ${SOURCE_DIR}/logging/*.h ${SOURCE_DIR}/logging/*.cpp
  ${SOURCE_DIR}/cmd/vantrel-probe/*.h ${SOURCE_DIR}/cmd/vantrel-probe/*.cpp)
set(violations "")
foreach(source ${sources})
  room_of(${source} room)
  if(NOT room)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
    set(ok FALSE)
    foreach(prefix ${allowed_${room}})
      string(FIND "${header}" "${prefix}" at)
      if(at EQUAL 0)
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      string(APPEND violations "  ${source} (room ${room}) includes ${header}\n")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "a room includes a header it may not use:\n${violations}")
endif()
file(TOUCH ${STAMP})
