#!/usr/bin/env bash
# Builds the binaries the package ships, one per platform, into the layout
# that Node-API loaders read: prebuilds/<platform>-<arch>/kesta.napi.glibc.node.
# One binary serves every node from 18 on (Node-API 8). linux-arm64 is
# cross-built with Debian's aarch64 toolchain (cmake/). Each one must pass
# scripts/check-prebuild.sh. Run by `npm pack` (prepack) and `npm run prebuild`.
#   KESTA_PREBUILDS="linux-x64 linux-arm64"   which ones to build
#   KESTA_JOBS=N                               parallel jobs (default: all cores)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

targets=(${KESTA_PREBUILDS:-linux-x64 linux-arm64})
jobs=${KESTA_JOBS:-$(nproc 2>/dev/null || echo 2)}
name=kesta.napi.glibc.node
say() { printf 'prebuild: %s\n' "$*"; }

generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else return 1; fi
}
need_packages() {
  local missing=() tool
  for tool in "$@"; do
    command -v "${tool%%=*}" >/dev/null 2>&1 || missing+=("${tool#*=}")
  done
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  as_root apt-get update -qq && as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { say "missing: ${missing[*]} (install them with apt-get as root)"; exit 1; }
}

build_one() {
  local target=$1 dir=build-prebuild/$1 strip=strip
  local flags=(-DCMAKE_BUILD_TYPE=Release -DKESTA_TESTS=OFF -DKESTA_WERROR=ON -DKESTA_STATIC_LIBSTDCXX=ON)
  case $target in
    linux-x64)
      [[ $(uname -m) == x86_64 ]] || { say "linux-x64 builds on an x86_64 host only"; exit 1; }
      ;;
    linux-arm64)
      need_packages aarch64-linux-gnu-g++=g++-aarch64-linux-gnu
      flags+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-aarch64-linux-gnu.cmake"
        -DKESTA_AARCH64_STAGE="$repo/$dir/aarch64-stage")
      strip=aarch64-linux-gnu-strip
      ;;
    *)
      say "no recipe for $target (known: linux-x64 linux-arm64)"
      exit 2
      ;;
  esac
  say "$target in $dir"
  cmake -S . -B "$dir" -G "$generator" "${flags[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs" --target kesta
  mkdir -p "prebuilds/$target"
  rm -f "prebuilds/$target"/*.node
  "$strip" --strip-unneeded -o "prebuilds/$target/$name" "$dir/kesta.node"
}

need_packages cmake=cmake g++=g++ readelf=binutils
[[ -f /usr/include/asio.hpp ]] || need_packages asio-never-a-command=libasio-dev
for target in "${targets[@]}"; do build_one "$target"; done

files=()
for target in "${targets[@]}"; do files+=("prebuilds/$target/$name"); done
bash scripts/check-prebuild.sh "${files[@]}"
