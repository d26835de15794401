#!/usr/bin/env bash
# What a user gets: packs the package (prepack builds and checks the
# prebuilds), installs the tarball into a fresh project with node and npm
# (and a shell) alone on PATH: no CMake, no compiler, and there runs the README's examples,
# CommonJS and ES modules, against a server of its own (and sentinels for the Sentinel one).
#   bash scripts/pack-check.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
say() { printf 'pack-check: %s\n' "$*"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesta-pack.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

say "npm pack"
tarball=$(npm pack --silent --pack-destination "$scratch" | tail -1)
tarball=$scratch/$tarball
say "$(tar -tzf "$tarball" | grep -c .) files; prebuilds: $(tar -tzf "$tarball" | grep '\.node$' | tr '\n' ' ')"

# node, npm and the shell npm runs scripts with; no build tool.
bin=$scratch/bin
mkdir -p "$bin"
ln -s "$(readlink -f "$(command -v node)")" "$bin/node"
ln -s "$(readlink -f "$(command -v npm)")" "$bin/npm"
ln -s "$(readlink -f "$(command -v sh)")" "$bin/sh"
for tool in cmake c++ g++ gcc make ninja; do
  if PATH=$bin command -v "$tool" >/dev/null 2>&1; then say "$tool is on the bare PATH"; exit 1; fi
done

app=$scratch/app
mkdir -p "$app"
say "installing into a fresh project with PATH=<node and npm>"
(cd "$app" && PATH=$bin npm init -y >/dev/null && PATH=$bin npm install --no-audit --no-fund "$tarball")
[[ ! -d $app/node_modules/kesta/build ]] || { say "the install built from source"; exit 1; }

(cd "$app" && PATH=$bin node -e "
  const k = require('kesta');
  import('kesta').then((m) => {
    if (m.conn !== k.conn || m.default !== k || m.Server !== k.Server || m.Kesta !== k.Kesta) process.exit(1);
    console.log('pack-check: require and import give', Object.keys(k).join(', '));
  });")

# Every js block of the README that is not marked a fragment; the Sentinel
# example's deployment is started by the runner, with the server found here.
server_bin=$(command -v "${KESTA_REDIS_SERVER:-redis-server}")
node test/support/servers.js run -- env PATH="$bin" KESTA_REDIS_SERVER="$server_bin" node scripts/run-examples.js "$app"
say "ok"
