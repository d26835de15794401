# TLS for the protocol client, over OpenSSL 3.
#
# The add-on does not link OpenSSL: it uses the one the Node host already
# carries. Node's own builds export their OpenSSL's symbols for add-ons, and
# distribution builds link the system's libssl.so.3; either way the symbols
# are in the process before the add-on loads. So the add-on's NEEDED list
# stays the C library's, its TLS gets the host's security updates, and no
# second OpenSSL lives in the process. OpenSSL 3 keeps its ABI across 3.x, so
# building against any 3.x headers serves every Node from 18 on.
#
# Headers: Node's own copy (include/node/openssl, one tree for every target
# architecture) when found, else the system's. The native test and benchmark
# executables have no host and link the system's libssl and libcrypto.

execute_process(
  COMMAND node -p "require('path').resolve(process.execPath, '..', '..', 'include', 'node')"
  OUTPUT_VARIABLE _kesta_node_include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_path(KESTA_OPENSSL_INCLUDE_DIR openssl/ssl.h
  HINTS ${KESTA_OPENSSL_HEADERS} ${NODE_API_INCLUDE_DIR} ${_kesta_node_include} /usr/include/node
    /usr/local/include/node
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KESTA_OPENSSL_INCLUDE_DIR)
  find_package(OpenSSL 3)
  if(OPENSSL_FOUND)
    set(KESTA_OPENSSL_INCLUDE_DIR ${OPENSSL_INCLUDE_DIR} CACHE PATH "" FORCE)
  else()
    message(FATAL_ERROR "OpenSSL 3 headers not found: install Node's headers or libssl-dev, "
      "or set KESTA_OPENSSL_HEADERS to the folder that holds openssl/ssl.h")
  endif()
endif()

# Only openssl/ goes on the include path, not the rest of Node's headers.
set(_kesta_tls_include ${CMAKE_BINARY_DIR}/tls-include)
if(NOT EXISTS ${_kesta_tls_include}/openssl)
  file(MAKE_DIRECTORY ${_kesta_tls_include})
  file(CREATE_LINK ${KESTA_OPENSSL_INCLUDE_DIR}/openssl ${_kesta_tls_include}/openssl SYMBOLIC)
endif()
target_include_directories(kesta_redis SYSTEM PUBLIC ${_kesta_tls_include})
target_compile_definitions(kesta_redis PUBLIC OPENSSL_API_COMPAT=30000)

# Executables have no host process to lend them OpenSSL: whatever links the
# protocol client as an executable (native tests, benchmarks) links it too.
if(KESTA_TESTS OR KESTA_BENCH)
  if(CMAKE_CROSSCOMPILING)
    # The emulated runtime's libraries (scripts/arm64/setup-runtime.sh).
    set(_kesta_runtime_libs
      ${CMAKE_SOURCE_DIR}/build-arm64-runtime/root/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    find_library(KESTA_TARGET_LIBSSL NAMES ssl libssl.so.3 HINTS ${_kesta_runtime_libs}
      NO_CMAKE_FIND_ROOT_PATH)
    find_library(KESTA_TARGET_LIBCRYPTO NAMES crypto libcrypto.so.3 HINTS ${_kesta_runtime_libs}
      NO_CMAKE_FIND_ROOT_PATH)
    if(NOT KESTA_TARGET_LIBSSL OR NOT KESTA_TARGET_LIBCRYPTO)
      message(FATAL_ERROR "no ${CMAKE_SYSTEM_PROCESSOR} libssl.so.3 for the native tests: "
        "run scripts/arm64/setup-runtime.sh first, or configure with -DKESTA_TESTS=OFF")
    endif()
    set(_kesta_tls_libraries ${KESTA_TARGET_LIBSSL} ${KESTA_TARGET_LIBCRYPTO})
  else()
    find_package(OpenSSL 3 REQUIRED)
    set(_kesta_tls_libraries OpenSSL::SSL OpenSSL::Crypto)
  endif()
  target_link_libraries(kesta_redis INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${_kesta_tls_libraries}>")
endif()
