#!/usr/bin/env bash
# Configures and builds the add-on and the native tests.
#   build/kesta.node            Release (default)
#   KESTA_SANITIZE=address      ASan + UBSan build in build-asan/
#   KESTA_SANITIZE=thread       TSan build in build-tsan/
#   KESTA_BUILD_TYPE=...        overrides the CMake build type
#   KESTA_TARGET=kesta          builds only that target (the demo needs no tests)
#   KESTA_JOBS=N                parallel jobs (default: all cores)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

say() { printf 'build: %s\n' "$*"; }

sanitize="${KESTA_SANITIZE:-}"
case "$sanitize" in
  "") build_dir=build; build_type="${KESTA_BUILD_TYPE:-Release}" ;;
  # Keep symbols and frame pointers so sanitizer reports are readable.
  address) build_dir=build-asan; build_type="${KESTA_BUILD_TYPE:-RelWithDebInfo}" ;;
  thread) build_dir=build-tsan; build_type="${KESTA_BUILD_TYPE:-RelWithDebInfo}" ;;
  *) say "KESTA_SANITIZE must be empty, address or thread (got: $sanitize)"; exit 2 ;;
esac

# A build directory keeps the generator it was configured with.
generator=""
if [ -f "$build_dir/CMakeCache.txt" ]; then
  generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build_dir/CMakeCache.txt")"
fi
if [ -z "$generator" ]; then
  if command -v ninja >/dev/null 2>&1; then generator=Ninja; else generator="Unix Makefiles"; fi
fi

jobs="${KESTA_JOBS:-$(nproc 2>/dev/null || echo 2)}"

say "$build_dir ($build_type${sanitize:+, $sanitize sanitizer}, $generator)"
cmake -S . -B "$build_dir" -G "$generator" \
  -DCMAKE_BUILD_TYPE="$build_type" \
  -DKESTA_SANITIZE="$sanitize" \
  -DKESTA_TESTS=ON \
  -DKESTA_WERROR=ON
cmake --build "$build_dir" --parallel "$jobs" ${KESTA_TARGET:+--target "$KESTA_TARGET"}

addon="$build_dir/kesta.node"
if [ ! -f "$addon" ]; then
  # Generators that put modules in a per-configuration folder.
  found="$(find "$build_dir" -name kesta.node -type f -not -path "$build_dir/kesta.node" -print -quit)"
  if [ -n "$found" ]; then
    cp -f "$found" "$addon"
  fi
fi
if [ -f "$addon" ]; then
  say "add-on: $addon"
else
  say "no add-on built yet (binding/, surface/ and forms/ have no sources)"
fi
if [ -n "${KESTA_TARGET:-}" ]; then
  :
elif [ -x "$build_dir/kesta_native_tests" ]; then
  say "native tests: $build_dir/kesta_native_tests"
else
  say "no native tests built yet (test/native/ has no sources, or GoogleTest is missing)"
fi
