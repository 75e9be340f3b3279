# Header-only pieces that the Windows cross-build takes from the build machine: the
# PKCS#11 header of p11-kit and nlohmann-json. Each is reached through a folder holding
# only its own headers, so no other host header (OpenSSL's, say) can shadow the
# cross-built ones.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})

find_path(ORMELID_HOST_P11KIT_INCLUDE p11-kit/pkcs11.h PATHS /usr/include/p11-kit-1
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(ORMELID_HOST_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${ORMELID_HOST_P11KIT_INCLUDE}/p11-kit ${_host_headers}/p11-kit SYMBOLIC)
file(CREATE_LINK ${ORMELID_HOST_JSON_INCLUDE}/nlohmann ${_host_headers}/nlohmann SYMBOLIC)

add_library(PkgConfig::P11KIT INTERFACE IMPORTED)
target_include_directories(PkgConfig::P11KIT INTERFACE ${_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${_host_headers})
