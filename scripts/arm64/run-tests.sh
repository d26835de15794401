#!/usr/bin/env bash
# Runs the aarch64 build under user-mode emulation: the native tests
# (build-arm64/kesta_native_tests), then the JavaScript suite with Debian's
# arm64 node 18 loading build-arm64/kesta.node. Fails if either fails.
# Expects the servers' environment (KESTA_REDIS_*, KESTA_CLUSTER_PORTS):
#   node test/support/servers.js run -- bash scripts/arm64/run-tests.sh
#   KESTA_ARM64_TIMEOUT=S   limit for each of the two runs (default 1800 s)
#   KESTA_ADDON=file.node   the add-on to test (default build-arm64/kesta.node;
#                           prebuilds/linux-arm64/*.node tests the prebuild)
#   KESTA_SKIP_NATIVE=1     the JavaScript suite only
# Scenario tests (test/js/scenarios: timing against servers and clusters of
# their own, see test/README.md) are left to the host pass: under emulation their timing says little.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"

build_dir=$repo/build-arm64
root=${KESTA_ARM64_RUNTIME:-$repo/build-arm64-runtime}/root
limit=${KESTA_ARM64_TIMEOUT:-1800}

say() { printf 'arm64 tests: %s\n' "$*"; }

if ! command -v qemu-aarch64-static >/dev/null; then
  say "qemu-aarch64-static is missing: run scripts/arm64/setup-runtime.sh"
  exit 1
fi
if [[ ! -x $root/usr/bin/node ]]; then
  say "no arm64 runtime in ${root#"$repo"/}: run scripts/arm64/setup-runtime.sh"
  exit 1
fi
if [[ -z ${KESTA_REDIS_PORT:-} || -z ${KESTA_CLUSTER_PORTS:-} ]]; then
  say "KESTA_REDIS_PORT and KESTA_CLUSTER_PORTS are not set; tests that need servers will fail"
fi

# -L makes the emulated loader and every absolute path the guest opens
# (libraries, /usr/share/nodejs) resolve inside the unpacked root first.
# The guest's children get the same root through QEMU_LD_PREFIX; the preload
# runs its spawns of node through the emulator, since no binfmt_misc entry
# is assumed (node --test itself runs every file in a child).
export QEMU_LD_PREFIX=$root
KESTA_QEMU_AARCH64=$(command -v qemu-aarch64-static)
export KESTA_QEMU_AARCH64
# timeout leads its own process group; a signal to this script is passed on
# to that group, so no emulated process outlives the run.
running=
stop_running() {
  [[ -n $running ]] && kill -TERM "$running" 2>/dev/null
  exit 143
}
trap stop_running TERM INT HUP
emulate() {
  timeout --kill-after=30 "$limit" qemu-aarch64-static -L "$root" "$@" &
  running=$!
  local status=0
  wait "$running" || status=$?
  running=
  return "$status"
}

status=0

addon=${KESTA_ADDON:-$build_dir/kesta.node}

if [[ -n ${KESTA_SKIP_NATIVE:-} ]]; then
  :
elif [[ -x $build_dir/kesta_native_tests ]]; then
  say "native tests"
  emulate "$build_dir/kesta_native_tests" || status=1
else
  say "build-arm64/kesta_native_tests does not exist: run scripts/arm64/build.sh"
  status=1
fi

if [[ ! -f $addon ]]; then
  say "$addon does not exist: run scripts/arm64/build.sh"
  exit 1
fi

# The same files as the host suite, listed rather than found by node, whose
# directory rules differ between versions.
mapfile -t js_tests < <(find test/js -type f -name '*.test.js' \
  -not -path '*/node_modules/*' -not -path '*/fixtures/*' -not -path '*/helpers/*' \
  -not -path 'test/js/scenarios/*' 2>/dev/null | sort)
if ((${#js_tests[@]})); then
  say "JavaScript tests (${#js_tests[@]} files, node $(emulate "$root/usr/bin/node" -v))"
  # Serial: the test files share the servers.
  KESTA_ADDON=$addon \
    NODE_OPTIONS="${NODE_OPTIONS:+$NODE_OPTIONS }--require \"$repo/scripts/arm64/emulated-exec.js\"" \
    emulate "$root/usr/bin/node" --test --test-concurrency=1 "${js_tests[@]}" || status=1
else
  say "test/js has no tests yet"
fi

exit "$status"
