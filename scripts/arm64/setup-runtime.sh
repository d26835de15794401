#!/usr/bin/env bash
# Unpacks Debian's arm64 Node.js with its arm64 libraries into
# build-arm64-runtime/root, so that the aarch64 add-on and its tests run under
# qemu-aarch64-static -L <root>. Nothing arm64 is installed on the system:
# the packages are only downloaded and unpacked with dpkg-deb -x.
#
# Cached: a second run with a complete root does nothing. KESTA_ARM64_REFRESH=1
# re-reads the package lists and refetches what changed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
runtime=${KESTA_ARM64_RUNTIME:-$repo/build-arm64-runtime}
root=$runtime/root
debs=$runtime/debs
stamp=$runtime/packages.lock
# Architecture-independent modules that Debian's node loads from /usr/share/nodejs.
shared_modules=(node-acorn node-cjs-module-lexer node-undici)

log() { printf 'setup-runtime: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

node_version() {
  qemu-aarch64-static -L "$root" "$root/usr/bin/node" -v
}

check_runtime() {
  local version
  version=$(node_version) || die "the arm64 node does not start under qemu"
  [[ $version == v18.* ]] || die "expected node v18.x, got $version"
  printf '%s\n' "$version"
}

if [[ -z ${KESTA_ARM64_REFRESH:-} && -f $root/.complete ]] && command -v qemu-aarch64-static >/dev/null; then
  check_runtime
  exit 0
fi

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

apt_updated=
apt_update() {
  [[ -n $apt_updated ]] && return
  log "apt-get update"
  as_root apt-get update -qq
  apt_updated=1
}

if ! command -v qemu-aarch64-static >/dev/null; then
  apt_update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qemu-user-static
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  log "adding the arm64 architecture to dpkg (package lists only)"
  as_root dpkg --add-architecture arm64
  apt_updated=
fi
if [[ -n ${KESTA_ARM64_REFRESH:-} ]] || ! apt-cache show --no-all-versions nodejs:arm64 >/dev/null 2>&1; then
  apt_update
fi
apt-cache show --no-all-versions nodejs:arm64 >/dev/null 2>&1 ||
  die "no nodejs:arm64 in the package lists"

# Dependency edges "package<TAB>target" of the whole recursive closure; a
# virtual target contributes one edge per provider.
edges=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances nodejs:arm64 "${shared_modules[@]}" |
  awk '
    /^[^ ]/ { pkg = $1; virtual = 0; next }
    /^ [ |](Pre)?Depends: / {
      target = $2
      virtual = (target ~ /^</)
      if (!virtual) print pkg "\t" target
      next
    }
    /^    [^ ]/ { if (virtual) print pkg "\t" $1 }
  ')

# One apt-cache call for every name in the closure (each call reads the whole
# package list). Only arm64 packages and architecture-independent ones belong
# in the root: an unqualified name is the host's unless it is Architecture: all.
declare -A candidate=()
while IFS=$'\t' read -r key version; do
  candidate[$key]=$version
done < <(cut -f2 <<<"$edges" | sort -u |
  xargs apt-cache show --no-all-versions nodejs:arm64 "${shared_modules[@]}" 2>/dev/null |
  awk '
    /^Package: / { name = $2 }
    /^Version: / { version = $2 }
    /^Architecture: / { arch = $2 }
    /^$/ {
      if (arch == "arm64") print name ":arm64\t" version
      else if (arch == "all") print name "\t" version
      name = version = arch = ""
    }
  ')

declare -A wanted=()
queue=(nodejs:arm64 "${shared_modules[@]}")
while ((${#queue[@]})); do
  pkg=${queue[0]}
  queue=("${queue[@]:1}")
  [[ -n ${wanted[$pkg]:-} ]] && continue
  [[ -n ${candidate[$pkg]:-} ]] || die "no candidate for $pkg"
  wanted[$pkg]=1
  while IFS=$'\t' read -r from target; do
    [[ $from == "$pkg" && -z ${wanted[$target]:-} && -n ${candidate[$target]:-} ]] &&
      queue+=("$target")
  done <<<"$edges"
done

# name=version lines, sorted: the lock that tells whether the root is current.
lock=$(for pkg in "${!wanted[@]}"; do
  printf '%s=%s\n' "$pkg" "${candidate[$pkg]}"
done | sort)

if [[ -f $root/.complete && -f $stamp && $(cat "$stamp") == "$lock" ]]; then
  log "runtime is current"
  check_runtime
  exit 0
fi

mkdir -p "$debs"
missing=()
while IFS= read -r entry; do
  pkg=${entry%%=*} version=${entry#*=}
  name=${pkg%%:*}
  arch=arm64
  [[ $pkg == *:arm64 ]] || arch=all
  file="${name}_${version//:/%3a}_${arch}.deb"
  [[ -f $debs/$file ]] || missing+=("$entry")
done <<<"$lock"
if ((${#missing[@]})); then
  log "downloading ${#missing[@]} packages"
  # apt's sandbox user must be able to write here, or apt warns and runs unsandboxed.
  chown _apt "$debs" 2>/dev/null || true
  (cd "$debs" && apt-get download -qq "${missing[@]}")
fi

log "unpacking into ${root#"$repo"/}"
rm -rf "$root.partial"
mkdir -p "$root.partial"
while IFS= read -r entry; do
  pkg=${entry%%=*} version=${entry#*=}
  name=${pkg%%:*}
  arch=arm64
  [[ $pkg == *:arm64 ]] || arch=all
  dpkg-deb -x "$debs/${name}_${version//:/%3a}_${arch}.deb" "$root.partial"
done <<<"$lock"
rm -rf "$root"
mv "$root.partial" "$root"
printf '%s\n' "$lock" >"$stamp"
version=$(check_runtime)
touch "$root/.complete"
printf '%s\n' "$version"
