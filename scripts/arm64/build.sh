#!/usr/bin/env bash
# Cross-builds the add-on (build-arm64/kesta.node) and the native tests
# (build-arm64/kesta_native_tests) for aarch64 Linux with Debian's cross
# toolchain. GoogleTest is built for aarch64 from Debian's sources
# (libgtest-dev ships them in /usr/src/googletest) and installed into the
# build directory's stage, where the toolchain file points find_package.
#   KESTA_BUILD_TYPE=...   CMake build type (default Release)
#   KESTA_JOBS=N           parallel jobs (default: all cores)
# Arguments, if any, name the targets to build (default: all).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"

build_dir=build-arm64
stage=$repo/$build_dir/aarch64-stage
toolchain=$repo/cmake/toolchain-aarch64-linux-gnu.cmake
gtest_source=${KESTA_GTEST_SOURCE:-/usr/src/googletest}
build_type=${KESTA_BUILD_TYPE:-Release}
jobs=${KESTA_JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf 'arm64 build: %s\n' "$*"; }

# Tools by Debian package; installed only when missing.
declare -A needs=(
  [aarch64-linux-gnu-g++]=g++-aarch64-linux-gnu
  [qemu-aarch64-static]=qemu-user-static
  [cmake]=cmake
  [ninja]=ninja-build
  [file]=file
)
missing=()
for tool in "${!needs[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${needs[$tool]}")
done
[[ -f /usr/include/asio.hpp ]] || missing+=(libasio-dev)
[[ -f $gtest_source/CMakeLists.txt ]] || missing+=(libgtest-dev)
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    say "missing: ${missing[*]} (install them with apt-get as root)"
    exit 1
  fi
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# GoogleTest for aarch64, once per build directory.
if [[ ! -f $stage/usr/lib/libgtest.a || ! -f $stage/usr/lib/libgtest_main.a ]]; then
  say "GoogleTest for aarch64 from $gtest_source"
  cmake -S "$gtest_source" -B "$build_dir/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage/usr" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_GMOCK=OFF \
    -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$build_dir/googletest" --parallel "$jobs" --target install >/dev/null
fi

say "$build_dir ($build_type)"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKESTA_AARCH64_STAGE="$stage" \
  -DCMAKE_BUILD_TYPE="$build_type" \
  -DKESTA_TESTS=ON \
  -DKESTA_WERROR=ON
cmake --build "$build_dir" --parallel "$jobs" ${1:+--target "$@"}

# A host binary here would mean the toolchain file was not used.
status=0
for artifact in kesta.node kesta_native_tests; do
  if [[ -f $build_dir/$artifact ]]; then
    description=$(file -b "$build_dir/$artifact")
    if [[ $description == *"ARM aarch64"* ]]; then
      say "$artifact: aarch64"
    else
      say "$artifact is not an aarch64 binary: $description"
      status=1
    fi
  else
    say "$artifact was not built (sources not there yet?)"
  fi
done
exit "$status"
