#!/usr/bin/env bash
# Prints a folder holding `redis-server` and `redis-cli` for the named
# server, to put first on PATH; prints an empty line for the system's own.
#   redis7    the system's redis-server (Debian 12: Redis 7.0)
#   valkey8   Debian 13's valkey-server and valkey-tools (Valkey 8.1)
#   redis8    Debian 13's redis-server and redis-tools (Redis 8.0)
# Debian 13's packages are fetched without touching the machine's apt setup:
# a private source list for the trixie suite, on the archive the machine's
# own apt sources name, with private lists and cache under .cache/apt. They
# and their libraries (trixie's libc among them) are unpacked with dpkg-deb
# into .cache/servers/<name>/root, and run through trixie's dynamic loader by
# the wrapper scripts. Cached: a second run only prints the folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${1:?usage: fetch-server.sh redis7|valkey8|redis8}
say() { printf 'fetch-server: %s\n' "$*" >&2; }

case $name in
  redis7)
    command -v redis-server >/dev/null || { say "no redis-server on PATH (scripts/setup.sh installs it)"; exit 1; }
    version=$(redis-server --version | grep -o 'v=[0-9.]*')
    [[ $version == v=7.0.* ]] || say "the system's redis-server is ${version#v=}, not 7.0"
    echo
    exit 0
    ;;
  valkey8) packages=(valkey-server valkey-tools) server=valkey-server cli=valkey-cli ;;
  redis8) packages=(redis-server redis-tools) server=redis-server cli=redis-cli ;;
  *) say "unknown server $name (known: redis7 valkey8 redis8)"; exit 2 ;;
esac

dir=$repo/.cache/servers/$name
if [[ -f $dir/.complete ]]; then
  printf '%s\n' "$dir/bin"
  exit 0
fi

# The archive of the machine's own release, as its apt sources name it: both
# the one-line form and the deb822 form, the security archive left aside.
codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
archive=$(
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v suite="$codename" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++
        if ($(i + 1) == suite) print $i }'
    for file in /etc/apt/sources.list.d/*.sources; do
      [[ -f $file ]] || continue
      awk -v suite="$codename" '
        /^[[:space:]]*$/ { if (match_suite && uris != "") print uris; uris = ""; match_suite = 0; next }
        tolower($1) == "uris:" { uris = $2 }
        tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) match_suite = 1 }
        END { if (match_suite && uris != "") print uris }' "$file"
    done
  } | grep -v -- '-security' | head -1
)
[[ -n $archive ]] || { say "no Debian archive for '$codename' found in the machine's apt sources"; exit 1; }

apt_dir=$repo/.cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
printf 'deb %s trixie main\n' "$archive" >"$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o Dir::State::status=/dev/null -o APT::Get::List-Cleanup=0
)
if ! compgen -G "$apt_dir/lists/*trixie*Packages*" >/dev/null || [[ -n ${KESTA_SERVERS_REFRESH:-} ]]; then
  say "package lists for trixie"
  timeout 600 apt-get -qq "${apt_options[@]}" update
fi

# The packages and the libraries they need, following library packages
# only (the rest are maintainer-script helpers that nothing here runs).
depends() {
  apt-cache "${apt_options[@]}" depends --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" |
    awk '/^ *(Pre)?Depends: [^<]/ { print $2 }' | grep -E '^(lib|zlib)' | sort -u
}
declare -A seen=()
wanted=()
level=("${packages[@]}")
while ((${#level[@]})); do
  next=()
  for package in "${level[@]}"; do
    [[ -n ${seen[$package]:-} ]] && continue
    seen[$package]=1
    wanted+=("$package")
  done
  mapfile -t next < <(depends "${level[@]}")
  level=()
  for package in "${next[@]}"; do [[ -n ${seen[$package]:-} ]] || level+=("$package"); done
done
say "downloading ${wanted[*]}"
chown _apt "$apt_dir/debs" 2>/dev/null || true
(cd "$apt_dir/debs" && timeout 600 apt-get -qq "${apt_options[@]}" download "${wanted[@]}")

rm -rf "$dir"
mkdir -p "$dir/root" "$dir/bin"
for package in "${wanted[@]}"; do
  version=$(apt-cache "${apt_options[@]}" show --no-all-versions "$package" | sed -n 's/^Version: //p' | head -1)
  deb=$(ls "$apt_dir/debs/${package}_${version//:/%3a}_"*.deb)
  dpkg-deb -x "$deb" "$dir/root"
done

libs=$dir/root/usr/lib/x86_64-linux-gnu
loader=$libs/ld-linux-x86-64.so.2
[[ -e $loader ]] || { say "no dynamic loader in the unpacked libc6"; exit 1; }
# The path given to the loader becomes argv[0], by which the server binary
# tells whether it runs as the server or as its rdb checker.
wrapper() {
  cat >"$dir/bin/$1" <<WRAPPER
#!/bin/sh
exec "$loader" --library-path "$libs" "$dir/root/usr/bin/$2" "\$@"
WRAPPER
  chmod 755 "$dir/bin/$1"
}
wrapper redis-server "$server"
wrapper redis-cli "$cli"
"$dir/bin/redis-server" --version >&2
touch "$dir/.complete"
printf '%s\n' "$dir/bin"
