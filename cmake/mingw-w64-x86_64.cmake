# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread
# and std::mutex work). The libraries the worker needs are cross-built by
# scripts/build-windows-deps into ORMELID_MINGW_PREFIX; tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR /usr/bin/${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_triple}-ranlib CACHE FILEPATH "")

# Try-compile projects get their own cache: hand the prefix over to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORMELID_MINGW_PREFIX)
if(NOT ORMELID_MINGW_PREFIX AND DEFINED ENV{ORMELID_MINGW_PREFIX})
  set(ORMELID_MINGW_PREFIX "$ENV{ORMELID_MINGW_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${ORMELID_MINGW_PREFIX})
# Qt and QtKeychain stand in a folder of their own there.
set(CMAKE_PREFIX_PATH ${ORMELID_MINGW_PREFIX} ${ORMELID_MINGW_PREFIX}/qt5)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL is cross-built as static libraries. They call into Winsock, the certificate
# store and BCrypt, so every link line ends with those, configure checks' included
# (try_compile projects read this file too).
set(OPENSSL_USE_STATIC_LIBS TRUE)
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_LIBRARIES
    "-lws2_32 -lcrypt32 -lbcrypt -lkernel32 -luser32 -lgdi32 -ladvapi32 -lshell32 -lole32 -luuid")
endforeach()

# Test programs (and GoogleTest's discovery) run through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
