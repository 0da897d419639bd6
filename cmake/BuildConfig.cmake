# Built-in configuration of the program, fixed at build time.
#
# A development build talks to a relay on this machine. Its enrollment token
# is generated once per build tree (kept in the cache and written to
# enroll-token.txt beside the build) so that no token is ever a literal in the
# sources; scripts that start a local relay register the same value there.
set(QUENDO_SERVER "ws://127.0.0.1:8470" CACHE STRING "Relay address built into the program")
set(QUENDO_ENROLL_TOKEN "" CACHE STRING "Enrollment token built into the program (generated when empty)")
set(QUENDO_UNATTENDED_MASTERS "" CACHE STRING "Master names admitted without a question (;-separated)")
set(QUENDO_BUILD "dev" CACHE STRING "Build identifier: twelve digits (YYYYMMDDhhmm) or dev")

if(QUENDO_ENROLL_TOKEN STREQUAL "")
  file(READ /dev/urandom _quendo_token_bytes LIMIT 16 HEX)
  string(SUBSTRING "${_quendo_token_bytes}" 0 32 _quendo_token)
  string(TOLOWER "${_quendo_token}" _quendo_token)
  set(QUENDO_ENROLL_TOKEN "${_quendo_token}" CACHE STRING
      "Enrollment token built into the program (generated when empty)" FORCE)
endif()
file(WRITE "${CMAKE_BINARY_DIR}/enroll-token.txt" "${QUENDO_ENROLL_TOKEN}\n")
file(CHMOD "${CMAKE_BINARY_DIR}/enroll-token.txt" PERMISSIONS OWNER_READ OWNER_WRITE)

if(NOT QUENDO_BUILD STREQUAL "dev" AND NOT QUENDO_BUILD MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "QUENDO_BUILD must be dev or twelve digits, not '${QUENDO_BUILD}'")
endif()

function(_quendo_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The shipped form: two-space indent, one key per line, closing line feed;
# empty token and empty master list are left out.
_quendo_json_string(_server "${QUENDO_SERVER}")
set(_json "{\n  \"server\": ${_server}")
if(NOT QUENDO_ENROLL_TOKEN STREQUAL "")
  _quendo_json_string(_token "${QUENDO_ENROLL_TOKEN}")
  string(APPEND _json ",\n  \"enroll_token\": ${_token}")
endif()
if(NOT QUENDO_UNATTENDED_MASTERS STREQUAL "")
  set(_items "")
  foreach(_master IN LISTS QUENDO_UNATTENDED_MASTERS)
    _quendo_json_string(_m "${_master}")
    if(_items STREQUAL "")
      set(_items "\n    ${_m}")
    else()
      string(APPEND _items ",\n    ${_m}")
    endif()
  endforeach()
  string(APPEND _json ",\n  \"unattended_masters\": [${_items}\n  ]")
endif()
string(APPEND _json "\n}\n")
set(QUENDO_CONFIG_JSON "${_json}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_config.cc.in"
               "${CMAKE_BINARY_DIR}/generated/build_config.cc" @ONLY)
