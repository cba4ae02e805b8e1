# Build settings: the release channel's key set and addresses. The defaults are
# the development key set; its private half lives in tests/fixtures and serves
# the tests and the demo only.
set(LUMVALE_DEV_RELEASE_KEY "fb2880005afe97990c43b4ea3ef1dc492c110c9b86fea638b03b649df0aa17a6")
set(LUMVALE_DEV_DOMAIN_TAG "LUMVALE-RELEASE-1")
set(LUMVALE_DEV_SELFTEST_MESSAGE "Lumvale updater self-test")
set(LUMVALE_DEV_SELFTEST_SIGNATURE
    "4d11b40cbeff44e13357b0a3b380f7ccf4740a09874f71c9cc32b196190ec2572ba4ea34712e95371b958ee9cc5213d4ac60fb145c1bf5a16ae30b9c864c0008")
set(LUMVALE_DEV_BACKUP_KEY "b09381215676fd77d227838c4754d23807dffd7bf90d69a8f7b77bce422ac2d4")

set(LUMVALE_BUILDS_URL "https://lumvale.example/deltarune/builds/" CACHE STRING
    "Release server base URL (path ends in /builds/)")
set(LUMVALE_RELEASE_KEY "${LUMVALE_DEV_RELEASE_KEY}" CACHE STRING
    "Ed25519 release public key, 64 hex digits")
set(LUMVALE_DOMAIN_TAG "${LUMVALE_DEV_DOMAIN_TAG}" CACHE STRING
    "Signed-digest domain tag, 17 ASCII bytes")
set(LUMVALE_SELFTEST_MESSAGE "${LUMVALE_DEV_SELFTEST_MESSAGE}" CACHE STRING
    "Self-test message, 25 ASCII bytes")
set(LUMVALE_SELFTEST_SIGNATURE "${LUMVALE_DEV_SELFTEST_SIGNATURE}"
    CACHE STRING "Ed25519 signature of SHA-256(self-test message), 128 hex digits")
set(LUMVALE_BACKUP_KEY "${LUMVALE_DEV_BACKUP_KEY}" CACHE STRING
    "Ed25519 backup public key (signs key revocations and successors only), 64 hex digits")
set(LUMVALE_MAC_BUNDLE_ID "com.tobyfox.deltarune" CACHE STRING
    "The game's macOS bundle identifier")
set(LUMVALE_PROGRAM_BUILD "1" CACHE STRING
    "This build's number (from 1); the program replaces itself only by a higher one")

function(lumvale_check_hex name value digits)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL digits OR NOT value MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${name} must be ${digits} hexadecimal digits, got '${value}'")
  endif()
endfunction()

function(lumvale_check_ascii name value bytes)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL bytes OR NOT value MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${name} must be ${bytes} printable ASCII bytes, got '${value}' (${len})")
  endif()
  if(value MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${name} must not contain quotes or backslashes")
  endif()
endfunction()

lumvale_check_hex(LUMVALE_RELEASE_KEY "${LUMVALE_RELEASE_KEY}" 64)
lumvale_check_hex(LUMVALE_BACKUP_KEY "${LUMVALE_BACKUP_KEY}" 64)
lumvale_check_hex(LUMVALE_SELFTEST_SIGNATURE "${LUMVALE_SELFTEST_SIGNATURE}" 128)
lumvale_check_ascii(LUMVALE_DOMAIN_TAG "${LUMVALE_DOMAIN_TAG}" 17)
lumvale_check_ascii(LUMVALE_SELFTEST_MESSAGE "${LUMVALE_SELFTEST_MESSAGE}" 25)
if(NOT LUMVALE_BUILDS_URL MATCHES "^https?://[^/]+(/.*)?/builds/$")
  message(FATAL_ERROR "LUMVALE_BUILDS_URL must be an http(s) URL whose path ends in /builds/, got '${LUMVALE_BUILDS_URL}'")
endif()
if(NOT LUMVALE_BUILDS_URL MATCHES "^https://")
  message(WARNING "LUMVALE_BUILDS_URL is not an HTTPS URL: ${LUMVALE_BUILDS_URL}")
endif()
if(NOT LUMVALE_PROGRAM_BUILD MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$")
  message(FATAL_ERROR "LUMVALE_PROGRAM_BUILD must be a whole number from 1 (at most 9 digits), got '${LUMVALE_PROGRAM_BUILD}'")
endif()
if(LUMVALE_MAC_BUNDLE_ID STREQUAL "" OR LUMVALE_MAC_BUNDLE_ID MATCHES "[/\\\\\"]")
  message(FATAL_ERROR "LUMVALE_MAC_BUNDLE_ID must be a non-empty identifier")
endif()

option(LUMVALE_ALLOW_DEVELOPMENT_KEY
  "Let an optimised build (Release, RelWithDebInfo, MinSizeRel) carry the development key set (demo, benchmarks, tests)" OFF)
string(TOLOWER "${LUMVALE_RELEASE_KEY}" _key_lower)
string(TOLOWER "${LUMVALE_BACKUP_KEY}" _backup_lower)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
if(_key_lower STREQUAL _backup_lower)
  message(FATAL_ERROR "LUMVALE_BACKUP_KEY must differ from LUMVALE_RELEASE_KEY")
endif()
# The development backup key's private half is public too: a shipped build
# carrying it would let anyone name a successor of its release key.
if(_key_lower STREQUAL LUMVALE_DEV_RELEASE_KEY OR _backup_lower STREQUAL LUMVALE_DEV_BACKUP_KEY)
  set(LUMVALE_USES_DEV_KEY 1)
  if(_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
    if(NOT LUMVALE_ALLOW_DEVELOPMENT_KEY)
      # The private half of this key is public (tests/fixtures): a shipped
      # build carrying it would install whatever anyone signs with it.
      message(FATAL_ERROR
        "A ${CMAKE_BUILD_TYPE} build would carry the DEVELOPMENT release or backup key, whose private\n"
        "half is public (tests/fixtures). Run 'lumvale-release keygen' and configure with its cache\n"
        "variables, or pass -DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON for a build that is never shipped\n"
        "(the demo, benchmarks, the Windows test runs).")
    endif()
    message(WARNING
      "***********************************************************************\n"
      "  This ${CMAKE_BUILD_TYPE} build carries the DEVELOPMENT release key.\n"
      "  Its private half is public (tests/fixtures). Never ship this build.\n"
      "  Run 'lumvale-release keygen' and configure with its cache variables.\n"
      "***********************************************************************")
  endif()
else()
  set(LUMVALE_USES_DEV_KEY 0)
endif()

set(LUMVALE_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_config.h.in"
               "${LUMVALE_GENERATED_DIR}/lumvale/build_config.h" @ONLY)

# The key set as code (declared in src/release/key_set.h), once per set:
# - lumvale_key_set, the build's set, reaches every program through the
#   release library;
# - lumvale_dev_key_set, the development set, is an object library that the
#   test programs and the demo build link directly. The linker takes an
#   archive member only for symbols still undefined, so its definitions win
#   and the build's set never enters those programs. Their signed releases
#   then verify whatever key set the build carries.
function(lumvale_key_set_source file key tag message signature backup)
  set(KEY_SET_RELEASE_KEY "${key}")
  set(KEY_SET_DOMAIN_TAG "${tag}")
  set(KEY_SET_SELFTEST_MESSAGE "${message}")
  set(KEY_SET_SELFTEST_SIGNATURE "${signature}")
  set(KEY_SET_BACKUP_KEY "${backup}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/key_set.cpp.in" "${file}" @ONLY)
endfunction()
lumvale_key_set_source("${LUMVALE_GENERATED_DIR}/key_set_build.cpp" "${LUMVALE_RELEASE_KEY}"
  "${LUMVALE_DOMAIN_TAG}" "${LUMVALE_SELFTEST_MESSAGE}" "${LUMVALE_SELFTEST_SIGNATURE}" "${LUMVALE_BACKUP_KEY}")
lumvale_key_set_source("${LUMVALE_GENERATED_DIR}/key_set_dev.cpp" "${LUMVALE_DEV_RELEASE_KEY}"
  "${LUMVALE_DEV_DOMAIN_TAG}" "${LUMVALE_DEV_SELFTEST_MESSAGE}" "${LUMVALE_DEV_SELFTEST_SIGNATURE}"
  "${LUMVALE_DEV_BACKUP_KEY}")
if(NOT LUMVALE_CORE_ONLY)
  add_library(lumvale_key_set STATIC "${LUMVALE_GENERATED_DIR}/key_set_build.cpp")
  add_library(lumvale_dev_key_set OBJECT "${LUMVALE_GENERATED_DIR}/key_set_dev.cpp")
  foreach(target lumvale_key_set lumvale_dev_key_set)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  endforeach()
endif()
