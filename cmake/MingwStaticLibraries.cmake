# The third-party libraries of the MinGW build, static (scripts/windows-deps.sh
# builds them; LUMVALE_MINGW_PREFIX names its prefixes): imported targets under
# the names the Linux build gets from find_package, each carrying the Windows
# system libraries and the definitions its static form needs.

# lumvale_static_import(<target> <archive> [INCLUDE_FILE f] [DEFINES d...] [LINK l...])
function(lumvale_static_import target archive)
  cmake_parse_arguments(ARG "" "INCLUDE_FILE" "DEFINES;LINK" ${ARGN})
  string(MAKE_C_IDENTIFIER "LUMVALE_${archive}" var)
  # The archive by its full name, so an import library (.dll.a) never wins.
  find_library(${var} NAMES ${archive} REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${var}}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}" INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
  if(ARG_INCLUDE_FILE)
    string(MAKE_C_IDENTIFIER "LUMVALE_${ARG_INCLUDE_FILE}" include_var)
    find_path(${include_var} NAMES ${ARG_INCLUDE_FILE} REQUIRED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${${include_var}}")
  endif()
endfunction()

lumvale_static_import(lumvale_zlib libz.a)
# Static Qt finds zlib again when it is linked; left alone, FindZLIB prefers
# Debian's import library and the program would need zlib1.dll.
set(ZLIB_LIBRARY_RELEASE "${LUMVALE_libz_a}" CACHE FILEPATH "zlib, static" FORCE)
set(ZLIB_LIBRARY "${LUMVALE_libz_a}" CACHE FILEPATH "zlib, static" FORCE)
lumvale_static_import(lumvale_bzip2 libbz2.a)
lumvale_static_import(lumvale_lzma liblzma.a DEFINES LZMA_API_STATIC)

lumvale_static_import(OpenSSL::Crypto libcrypto.a INCLUDE_FILE openssl/evp.h
  LINK ws2_32 crypt32 bcrypt user32 advapi32)
lumvale_static_import(OpenSSL::SSL libssl.a INCLUDE_FILE openssl/ssl.h LINK OpenSSL::Crypto)
lumvale_static_import(CURL::libcurl libcurl.a INCLUDE_FILE curl/curl.h DEFINES CURL_STATICLIB
  LINK ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi)
lumvale_static_import(LibArchive::LibArchive libarchive.a INCLUDE_FILE archive.h DEFINES LIBARCHIVE_STATIC
  LINK lumvale_lzma lumvale_bzip2 lumvale_zlib bcrypt advapi32)

# nlohmann-json is headers only: Debian's copy, seen through a folder that
# holds nothing else (the host's /usr/include must stay out of a cross build).
find_path(LUMVALE_NLOHMANN_JSON_DIR nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(nlohmann_include "${CMAKE_BINARY_DIR}/nlohmann-json-include")
if(NOT EXISTS "${nlohmann_include}/nlohmann")
  file(MAKE_DIRECTORY "${nlohmann_include}")
  file(CREATE_LINK "${LUMVALE_NLOHMANN_JSON_DIR}/nlohmann" "${nlohmann_include}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${nlohmann_include}")

find_package(Threads REQUIRED)
