#!/usr/bin/env bash
# Looks for what would not build or not run on Android's C library (bionic,
# android-24 and up) in the sources that ship: glibc-only functions, headers
# and globals, functions bionic only has from a later API level, and Android
# calls left outside an `#if defined(__ANDROID__)` region. When the aarch64
# build exists it also checks the symbols our objects import.
# Then it compiles every shipped source with clang and libc++, the NDK's
# compiler and C++ library (Debian's clang-19 and libc++-19 are the LLVM of
# NDK r28), against glibc's C headers: that finds what libc++ lacks and what
# clang refuses. Bionic's own headers need the NDK (see docs/arm64-android.md, "Building for Android");
# compiling against glibc's without _GNU_SOURCE is no substitute, since
# libstdc++ itself needs it. Exit status 1 when an error is found; warnings
# only print.
#   KESTA_CLANG=clang++-NN   the clang to use (default: the newest one found)
# Arguments, if any, replace the source folders to look at.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"

shipped_dirs=(binding surface forms adapter redis)
(($#)) && shipped_dirs=("$@")

# severity <TAB> Perl regex <TAB> why
rules=$(cat <<'RULES'
error	\b(backtrace|backtrace_symbols|backtrace_symbols_fd)\s*\(	execinfo backtraces: bionic has them only from API 33
error	#\s*include\s*<(execinfo|error|gnu/libc-version|mcheck|printf)\.h>	glibc-only header
error	(?<![\w.>:])(::)?error\s*\([^,()]*,[^,()]*,	glibc's error(): a GNU extension (bionic from API 23) that prints; the module keeps no log
error	\berror_at_line\s*\(	glibc-only
error	\b(program_invocation_name|program_invocation_short_name|__progname)\b	glibc globals; portable code asks getprogname()
error	\bpthread_(setaffinity_np|getaffinity_np|attr_setaffinity_np|tryjoin_np|timedjoin_np)\b	not in bionic
error	\bpthread_(cancel|setcancelstate|setcanceltype|testcancel)\b	bionic has no thread cancellation
error	\bpthread_(mutexattr_setrobust|mutex_consistent)\b	bionic has no robust mutexes
error	\bpthread_getname_np\b	bionic: API 26, above android-24
error	\b(getcontext|makecontext|swapcontext|setcontext)\s*\(	ucontext functions: not in bionic at android-24
error	\b(secure_getenv|gnu_get_libc_version|fcloseall|mallinfo2|qsort_r|dlinfo)\s*\(	glibc-only, or not in bionic at android-24
error	\b(getrandom|getentropy|posix_spawnp?|memfd_create|aligned_alloc|timespec_get)\s*\(	bionic: later than android-24
error	\b__GLIBC(_MINOR)?__\b	glibc version test: bionic takes the other branch; check it was meant to
warn	\bstrerror_r\s*\(	GNU form returns char*, POSIX form int; bionic gives the GNU form only with _GNU_SOURCE (g++ defines it)
warn	\bpthread_setname_np\s*\(	bionic: two-argument form as on glibc; names longer than 15 bytes fail with ERANGE
warn	\b(getauxval|sched_getcpu|pipe2|accept4|epoll_create1|eventfd)\s*\(	fine on android-24; named so a lower platform is not chosen
RULES
)

mapfile -t sources < <(find "${shipped_dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) 2>/dev/null | sort)

errors=0
warnings=0
report() {  # severity location why text
  printf '%-5s %s: %s\n      %s\n' "$1" "$2" "$3" "$4"
  if [[ $1 == error ]]; then errors=$((errors + 1)); else warnings=$((warnings + 1)); fi
}

# Line comments are blanked first, so comments may name anything.
without_comments() { sed -E 's://.*$::' "$1"; }

for file in "${sources[@]}"; do
  text=$(without_comments "$file")
  while IFS=$'\t' read -r severity pattern why; do
    while IFS= read -r hit; do
      [[ -n $hit ]] || continue
      report "$severity" "$file:${hit%%:*}" "$why" "$(sed -E 's/^[[:space:]]+//' <<<"${hit#*:}")"
    done < <(grep -nP -- "$pattern" <<<"$text" || true)
  done <<<"$rules"

  # Android's own calls and headers only inside a conditional on __ANDROID__.
  while IFS= read -r hit; do
    [[ -n $hit ]] || continue
    report error "$file:${hit%%:*}" "Android-only call outside #if defined(__ANDROID__)" "${hit#*:}"
  done < <(awk '
    # A stack of the open conditionals: 1 where the branch holds only on Android.
    /^[[:space:]]*#[[:space:]]*if/ {
      android = ($0 ~ /__ANDROID__/ && $0 !~ /!/ && $0 !~ /ifndef/)
      stack[++depth] = android; next
    }
    /^[[:space:]]*#[[:space:]]*(else|elif)/ { stack[depth] = 0; next }
    /^[[:space:]]*#[[:space:]]*endif/ { depth--; next }
    /android_set_abort_message|__android_log|<android\// {
      guarded = 0
      for (i = 1; i <= depth; i++) if (stack[i]) guarded = 1
      if (!guarded) print FNR ":" $0
    }
  ' <<<"$text")
done

# What our objects import from the C library, when the aarch64 build exists.
# Only our own code is looked at: libstdc++ is replaced by the NDK's libc++.
build_dir=build-arm64
nm=aarch64-linux-gnu-nm
objects=()
if [[ -d $build_dir/CMakeFiles ]] && command -v "$nm" >/dev/null; then
  mapfile -t objects < <(find "$build_dir/CMakeFiles" -path '*/kesta*.dir/*' -name '*.o' \
    -not -path '*/kesta_native_tests.dir/*' | sort)
fi
if ((${#objects[@]})); then
  denied='^(backtrace|backtrace_symbols|backtrace_symbols_fd|error|error_at_line|program_invocation_name|program_invocation_short_name|__progname|pthread_setaffinity_np|pthread_getaffinity_np|pthread_tryjoin_np|pthread_timedjoin_np|pthread_cancel|pthread_mutexattr_setrobust|pthread_mutex_consistent|pthread_getname_np|getcontext|makecontext|swapcontext|secure_getenv|gnu_get_libc_version|fcloseall|mallinfo2|qsort_r|getrandom|getentropy|posix_spawn|posix_spawnp|memfd_create)$'
  while IFS= read -r symbol; do
    [[ -n $symbol ]] || continue
    users=$(for object in "${objects[@]}"; do
      "$nm" --undefined-only --format=just-symbols "$object" | grep -qx -- "$symbol" && printf '%s ' "${object#"$build_dir"/CMakeFiles/}"
    done)
    report error "symbol $symbol" "imported by the aarch64 build; not available on android-24" "$users"
  done < <("$nm" --undefined-only --format=just-symbols "${objects[@]}" 2>/dev/null |
    sed -E 's/@.*$//' | sort -u | grep -E "$denied" || true)
  printf 'checked the imports of %d aarch64 objects\n' "${#objects[@]}"
fi

# Clang with libc++. Debian's asio 1.22 recognises clang's coroutines only
# through the old TS headers that libc++ no longer has, so they are named here
# as the Android build names them (docs/arm64-android.md, "Building for Android").
clang=${KESTA_CLANG:-}
if [[ -z $clang ]]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++; do
    command -v "$candidate" >/dev/null && { clang=$candidate; break; }
  done
fi
has_libcxx() {
  [[ -n $clang ]] && "$clang" -std=c++20 -stdlib=libc++ -fsyntax-only -x c++ - <<<'#include <coroutine>' 2>/dev/null
}
if ! has_libcxx && [[ -z ${KESTA_CLANG:-} && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
  printf 'installing clang-19 and libc++-19 for the libc++ compile\n'
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    clang-19 libc++-19-dev libc++abi-19-dev >/dev/null || true
  command -v clang++-19 >/dev/null && clang=clang++-19
fi
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.cpp$' || true)
if ! has_libcxx; then
  printf 'skipped the libc++ compile: no clang with libc++ (Debian: clang-19 libc++-19-dev libc++abi-19-dev)\n'
elif ((${#units[@]})); then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # asio alone, not the rest of the host's /usr/include.
  mkdir -p "$scratch/include"
  ln -s /usr/include/asio.hpp /usr/include/asio "$scratch/include/"
  [[ -d /usr/include/node/openssl ]] && ln -s /usr/include/node/openssl "$scratch/include/"
  napi_include=node_modules/node-api-headers/include
  [[ -f $napi_include/node_api.h ]] || napi_include=/usr/include/node
  export KESTA_CLANG_COMMAND="$clang -std=c++20 -stdlib=libc++ -fsyntax-only -Wall -Wextra -Werror
    -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
    -DNAPI_VERSION=8 -I. -I$napi_include -isystem $scratch/include"
  export KESTA_CLANG_LOGS=$scratch
  printf '%s\n' "${units[@]}" |
    xargs -P "$(nproc 2>/dev/null || echo 2)" -I{} bash -c \
      'log=$KESTA_CLANG_LOGS/$(tr / _ <<<"$1").log; $KESTA_CLANG_COMMAND "$1" >"$log" 2>&1 || true' _ {}
  for unit in "${units[@]}"; do
    log=$scratch/$(tr / _ <<<"$unit").log
    while IFS= read -r line; do
      report error "${line%%: error: *}" "$("$clang" --version | head -1 | sed -E 's/ version ([0-9.]+).*/ \1/') with libc++" "${line#*: error: }"
    done < <(grep -E ': (fatal )?error: ' "$log" | sed -E 's/: fatal error: /: error: /' | sort -u)
  done
  printf 'compiled %d sources with %s and libc++\n' "${#units[@]}" "$clang"
fi

printf 'portability: %d sources, %d errors, %d warnings\n' "${#sources[@]}" "$errors" "$warnings"
((errors == 0))
