# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu; qemu-user-static to run what it builds).
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Target libraries come only from the cross sysroot and from the stage
# directory (where scripts/arm64/build.sh installs GoogleTest built for
# aarch64). Header-only, architecture-neutral dependencies (asio, the
# Node-API headers) are linked into the stage one by one, so the host's
# /usr/include never lands on the include path of a target compile.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KESTA_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KESTA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTA_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTA_TARGET_TRIPLE})

set(KESTA_AARCH64_SYSROOT "/usr/${KESTA_TARGET_TRIPLE}" CACHE PATH
  "Root of the aarch64 C and C++ runtime (Debian's *-arm64-cross packages)")
set(KESTA_AARCH64_STAGE "${CMAKE_BINARY_DIR}/aarch64-stage" CACHE PATH
  "Prefix for aarch64 build dependencies (GoogleTest) and header-only links")

# try_compile projects read this file again; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTA_AARCH64_SYSROOT KESTA_AARCH64_STAGE)

# The npm package of Node-API headers holds headers only; making it a root
# keeps the project's hint to it from being re-rooted into the sysroot.
set(_kesta_napi_package "${CMAKE_SOURCE_DIR}/node_modules/node-api-headers")
set(_kesta_noarch_headers asio.hpp asio)
if(NOT EXISTS "${_kesta_napi_package}/include/node_api.h")
  set(_kesta_napi_package "")
  list(APPEND _kesta_noarch_headers node)
endif()

get_property(_kesta_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _kesta_in_try_compile)
  set(_kesta_stage_include "${KESTA_AARCH64_STAGE}/usr/include")
  file(MAKE_DIRECTORY "${_kesta_stage_include}")
  # Header-only and the same on every architecture: safe to share with the host.
  foreach(_kesta_header IN LISTS _kesta_noarch_headers)
    if(EXISTS "/usr/include/${_kesta_header}" AND NOT EXISTS "${_kesta_stage_include}/${_kesta_header}")
      file(CREATE_LINK "/usr/include/${_kesta_header}" "${_kesta_stage_include}/${_kesta_header}" SYMBOLIC)
    endif()
  endforeach()
endif()

# This file is read more than once per configure.
list(APPEND CMAKE_FIND_ROOT_PATH "${KESTA_AARCH64_SYSROOT}" "${KESTA_AARCH64_STAGE}" ${_kesta_napi_package})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets ctest and gtest_discover_tests run the aarch64 test binary.
find_program(KESTA_QEMU_AARCH64 qemu-aarch64-static)
if(KESTA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTA_QEMU_AARCH64};-L;${KESTA_AARCH64_SYSROOT}")
endif()
