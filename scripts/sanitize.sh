#!/usr/bin/env bash
# Sanitizer runs:
#   asan  ASan + UBSan build; the native tests, then the JavaScript suite with
#         the ASan runtime preloaded into node (node itself is not
#         instrumented, so its leaks are not checked: detect_leaks=0 there).
#   tsan  TSan build of the native tests (the client's threaded tests among
#         them), run whole.
#
#   bash scripts/sanitize.sh [asan|tsan|all]      (default: all)
#
# Starts its own servers when KESTA_REDIS_PORT is not set. Build directories:
# KESTA_ASAN_DIR (build-asan) and KESTA_TSAN_DIR (build-tsan).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

what="${1:-all}"
case "$what" in
  asan | tsan | all) ;;
  *)
    echo "usage: bash scripts/sanitize.sh [asan|tsan|all]" >&2
    exit 2
    ;;
esac

if [ -z "${KESTA_REDIS_PORT:-}" ]; then
  exec node test/support/servers.js run -- bash "$0" "$@"
fi

asan_dir="${KESTA_ASAN_DIR:-build-asan}"
tsan_dir="${KESTA_TSAN_DIR:-build-tsan}"
jobs="${KESTA_JOBS:-6}"
say() { printf 'sanitize: %s\n' "$*"; }
status=0

configure() {
  local dir="$1" sanitizer="$2"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTA_SANITIZE="$sanitizer" -DKESTA_WERROR=ON >/dev/null
}

# Scenario tests (test/js/scenarios: timing against servers and clusters of
# their own, see test/README.md) run in the host pass; under a preloaded sanitizer runtime their children
# and timing say little. The TLS ones are the exception: they exercise the
# memory handling of the TLS layer and its teardown at exit.
js_tests() {
  find test/js -type f \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \) \
    -not -path '*/node_modules/*' -not -path '*/fixtures/*' -not -path '*/helpers/*' \
    \( -not -path 'test/js/scenarios/*' -o -name 'tls*.test.js' \) | sort
}

run_asan() {
  say "ASan + UBSan build in $asan_dir"
  configure "$asan_dir" address && ninja -C "$asan_dir" -j"$jobs" || return 1
  local result=0
  say "native tests under ASan + UBSan"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$asan_dir" --output-on-failure || result=1

  local runtime
  runtime="$(gcc -print-file-name=libasan.so)"
  if [ ! -f "$runtime" ]; then
    say "no ASan runtime found (gcc -print-file-name=libasan.so)"
    return 1
  fi
  mapfile -t files < <(js_tests)
  local flags=()
  if node --help | grep -q -- '--test-concurrency'; then flags+=("--test-concurrency=1"); fi
  say "JavaScript suite (${#files[@]} files) with $runtime preloaded"
  # Child processes (node, redis-server) inherit the preload; a report in a
  # child's stderr fails the tests that check it.
  LD_PRELOAD="$runtime" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    KESTA_ADDON="$root/$asan_dir/kesta.node" \
    node --test "${flags[@]}" "${files[@]}" || result=1
  return "$result"
}

run_tsan() {
  say "TSan build of the native tests in $tsan_dir"
  configure "$tsan_dir" thread && ninja -C "$tsan_dir" -j"$jobs" kesta_native_tests || return 1
  say "native tests under TSan"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4" \
    ctest --test-dir "$tsan_dir" --output-on-failure
}

if [ "$what" = asan ] || [ "$what" = all ]; then run_asan || status=1; fi
if [ "$what" = tsan ] || [ "$what" = all ]; then run_tsan || status=1; fi

if [ "$status" -eq 0 ]; then say "clean"; else say "FAILED"; fi
exit "$status"
