#!/usr/bin/env bash
# Checks for what building and testing Kesta needs and installs what is missing.
# On Debian as root it installs with apt-get; elsewhere it names the missing
# packages and fails. Safe to run again: it only acts on what is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

say() { printf 'setup: %s\n' "$*"; }

have_header() {
  local header="$1" dir
  for dir in /usr/include /usr/local/include ${PREFIX:+"$PREFIX/include"}; do
    [ -f "$dir/$header" ] && return 0
  done
  return 1
}

is_debian() { [ -f /etc/debian_version ] && command -v apt-get >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1; }
is_root() { [ "$(id -u)" = 0 ]; }

# Debian package names of what is missing; "required" ones fail elsewhere,
# ninja-build is only preferred (the build falls back to make).
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
have_header asio.hpp || missing+=(libasio-dev)
have_header gtest/gtest.h || missing+=(libgtest-dev)
# The native tests link OpenSSL 3 (the add-on uses the one node carries).
have_header openssl/ssl.h || missing+=(libssl-dev)
command -v redis-server >/dev/null 2>&1 || missing+=(redis-server)
command -v redis-cli >/dev/null 2>&1 || missing+=(redis-tools)
# Scenario tests use redis-cli's cluster tools and openssl (TLS certificates).
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

optional=()
command -v ninja >/dev/null 2>&1 || optional+=(ninja-build)

if [ ${#missing[@]} -gt 0 ] || [ ${#optional[@]} -gt 0 ]; then
  if is_debian && is_root; then
    to_install=("${missing[@]}" "${optional[@]}")
    say "installing: ${to_install[*]}"
    # Keep package scripts from starting services (redis-server would take 6379).
    made_policy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod 755 /usr/sbin/policy-rc.d
      made_policy=1
    fi
    trap '[ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d' EXIT
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${to_install[@]}"
    if [ -n "$made_policy" ]; then
      rm -f /usr/sbin/policy-rc.d
      made_policy=""
    fi
    trap - EXIT
  else
    if ! command -v ninja >/dev/null 2>&1 && ! command -v make >/dev/null 2>&1; then
      missing+=("ninja-build (or make)")
    fi
    if [ ${#missing[@]} -gt 0 ]; then
      for package in "${missing[@]}"; do say "missing: $package"; done
      if is_debian; then
        say "run as root to install them, or: apt-get install ${missing[*]}"
      else
        say "install them with this system's package manager (names above are Debian's)"
      fi
      exit 1
    fi
    say "ninja-build not found; building with make"
  fi
fi

node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 18 ]; then
  say "node $(node --version) is too old: Kesta needs node 18 or newer"
  exit 1
fi

# npm records what it installed in node_modules/.package-lock.json.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  say "installing node modules (npm ci)"
  npm ci --no-audit --no-fund
fi

say "ready"
