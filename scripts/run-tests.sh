#!/usr/bin/env bash
# Runs the native tests, then the JavaScript suite; fails if either fails.
# Expects the servers' environment (KESTA_REDIS_*, KESTA_CLUSTER_PORTS): run it
# under `node test/support/servers.js run -- scripts/run-tests.sh`.
#   KESTA_ADDON=file.node   the add-on the JavaScript suite loads
#                           (default: $KESTA_BUILD_DIR/kesta.node, the one just
#                           built, not a prebuild that may be older)
#   KESTA_SKIP_NATIVE=1     the JavaScript suite only
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build_dir="${KESTA_BUILD_DIR:-build}"
say() { printf 'run-tests: %s\n' "$*"; }

if [ -z "${KESTA_REDIS_PORT:-}" ] || [ -z "${KESTA_CLUSTER_PORTS:-}" ]; then
  say "KESTA_REDIS_PORT and KESTA_CLUSTER_PORTS are not set; tests that need servers will fail"
fi

status=0

if [ -n "${KESTA_SKIP_NATIVE:-}" ]; then
  :
elif [ -x "$build_dir/kesta_native_tests" ]; then
  say "native tests ($build_dir)"
  # One at a time: the tests share the servers.
  ctest --test-dir "$build_dir" --output-on-failure || status=1
else
  say "$build_dir/kesta_native_tests does not exist yet: no native tests to run"
fi

# The test files, listed so that every node version (directory arguments
# became globs later) runs them alike; helpers and fixtures hold no tests.
mapfile -t js_tests < <(find test/js -type f -name '*.test.js' \
  -not -path '*/node_modules/*' -not -path '*/fixtures/*' -not -path '*/helpers/*' 2>/dev/null | sort)
if [ ${#js_tests[@]} -gt 0 ]; then
  flags=()
  # Serial by default: the test files share the servers.
  if node --help | grep -q -- '--test-concurrency'; then
    flags+=("--test-concurrency=${KESTA_TEST_CONCURRENCY:-1}")
  fi
  if [ -z "${KESTA_ADDON:-}" ] && [ -f "$build_dir/kesta.node" ]; then
    export KESTA_ADDON="$root/$build_dir/kesta.node"
  fi
  say "JavaScript tests (${#js_tests[@]} files, node $(node -v), ${KESTA_ADDON:-add-on found by index.js})"
  node --test "${flags[@]}" "${js_tests[@]}" || status=1
else
  say "test/js has no tests yet"
fi

exit "$status"
