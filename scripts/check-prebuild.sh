#!/usr/bin/env bash
# Checks that shipped binaries run on every glibc system we promise: prints
# each binary's NEEDED libraries and the newest GLIBC_ symbol version it asks
# for, and fails when the C++ library is needed (it must be linked in) or a
# version is newer than the floor (2.34: Debian 12, Ubuntu 22.04, RHEL 9,
# Amazon Linux 2023).
#   bash scripts/check-prebuild.sh [file.node...]   (default: every prebuild)
#   KESTA_GLIBC_FLOOR=2.34                           the newest version allowed
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

floor=${KESTA_GLIBC_FLOOR:-2.34}
say() { printf 'check-prebuild: %s\n' "$*"; }

files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(find prebuilds -name '*.node' -type f 2>/dev/null | sort)
fi
if ((${#files[@]} == 0)); then
  say "no prebuilds to check (run npm run prebuild)"
  exit 1
fi
command -v readelf >/dev/null || { say "readelf is missing (Debian: binutils)"; exit 1; }

# Version strings compare by their numeric parts.
newer() { [[ $(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -1) == "$1" && $1 != "$2" ]]; }

status=0
for file in "${files[@]}"; do
  machine=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
  mapfile -t needed < <(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  # The version needs of the dynamic section: one "Name: GLIBC_x.y" per version.
  mapfile -t versions < <(readelf -V -W "$file" | grep -o 'Name: GLIBC_[0-9.]*' |
    sed 's/Name: GLIBC_//' | sort -uV)
  newest=${versions[${#versions[@]}-1]:-none}
  say "$file ($machine)"
  say "  NEEDED: ${needed[*]}"
  say "  newest GLIBC_ version: $newest"
  for library in "${needed[@]}"; do
    if [[ $library == libstdc++* ]]; then
      say "  FAIL: needs $library (link it in: -static-libstdc++)"
      status=1
    fi
  done
  if [[ $newest != none ]] && newer "$newest" "$floor"; then
    # The symbols that ask for it, to know what to replace.
    symbols=$(readelf --dyn-syms -W "$file" | grep -o "[^ ]*@GLIBC_$newest" | sort -u | tr '\n' ' ')
    say "  FAIL: GLIBC_$newest is newer than $floor, for: $symbols"
    status=1
  fi
done
exit "$status"
