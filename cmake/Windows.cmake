# The Windows build's dependencies. Everything comes from Debian: the
# header-only libraries ({fmt}, nlohmann-json) from the build machine's
# include folder, GoogleTest built from Debian's sources, libgcrypt from the
# mingw packages. The system's own APIs do the rest (SChannel, DPAPI, WIC,
# GDI, user32).

# Windows 10 APIs, wide-character Win32 calls, and none of windows.h's
# min/max macros or rarely used headers.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)

# The build machine's /usr/include cannot be an include folder of a cross
# build (its C library headers would shadow mingw's), so the two header-only
# libraries are reached through a folder holding links to just them.
set(_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_host_headers}")
foreach(_lib IN ITEMS fmt nlohmann)
  if(NOT EXISTS "/usr/include/${_lib}")
    message(FATAL_ERROR "/usr/include/${_lib} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK "/usr/include/${_lib}" "${_host_headers}/${_lib}" SYMBOLIC)
endforeach()

add_library(quendo_fmt_headers INTERFACE)
target_include_directories(quendo_fmt_headers SYSTEM INTERFACE "${_host_headers}")
target_compile_definitions(quendo_fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS quendo_fmt_headers)

add_library(quendo_json_headers INTERFACE)
target_include_directories(quendo_json_headers SYSTEM INTERFACE "${_host_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS quendo_json_headers)

# libgcrypt and libgpg-error, linked statically (Debian's mingw packages).
find_library(QUENDO_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
find_library(QUENDO_GPG_ERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
find_path(QUENDO_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(quendo_gcrypt INTERFACE)
target_include_directories(quendo_gcrypt SYSTEM INTERFACE "${QUENDO_GCRYPT_INCLUDE}")
target_link_libraries(quendo_gcrypt INTERFACE "${QUENDO_GCRYPT_LIB}" "${QUENDO_GPG_ERROR_LIB}"
                                              ws2_32)

# GoogleTest from Debian's sources, built with this compiler.
function(quendo_add_googletest)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/bootstrap")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
