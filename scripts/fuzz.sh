#!/usr/bin/env bash
# Builds the RESP parser fuzz target with libFuzzer, ASan and UBSan, and runs it
# for a bounded time from the seed corpus of real replies. Fails on a crash,
# a sanitizer report or a mismatch between whole and split feeds (the target
# aborts on those).
#
#   bash scripts/fuzz.sh            # 60 seconds
#   KESTA_FUZZ_SECONDS=600 bash scripts/fuzz.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

out_dir="$(mkdir -p "${KESTA_FUZZ_DIR:-build-fuzz}" && cd "${KESTA_FUZZ_DIR:-build-fuzz}" && pwd)"
seconds="${KESTA_FUZZ_SECONDS:-60}"
jobs="${KESTA_FUZZ_JOBS:-1}"
cxx="${CXX_FUZZ:-clang++}"
say() { printf 'fuzz: %s\n' "$*"; }

# libFuzzer comes with clang's runtime; a fresh Debian machine may lack both.
if ! command -v "$cxx" >/dev/null 2>&1 || ! echo 'int main(){}' | "$cxx" -x c++ -fsanitize=fuzzer-no-link,address - -o /dev/null 2>/dev/null; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing clang and its sanitizer runtime"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
  else
    say "missing: clang libclang-rt-dev (install them with apt-get as root)"
    exit 1
  fi
fi

mkdir -p "$out_dir/corpus" "$out_dir/artifacts"
rm -f "$out_dir"/artifacts/*
binary="$out_dir/parser_fuzz"

say "building $binary"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. -DASIO_STANDALONE \
  test/fuzz/parser_fuzz.cpp redis/resp/*.cpp redis/text/*.cpp redis/error.cpp adapter/coerce.cpp \
  -o "$binary"

# The seeds stay untouched; what the fuzzer finds goes to its own corpus directory.
say "running for ${seconds}s from test/fuzz/corpus"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
  -artifact_prefix="$out_dir/artifacts/" -print_final_stats=1)
# Parallel jobs write fuzz-N.log into the working directory: keep that in out_dir.
if [ "$jobs" -gt 1 ]; then flags+=(-jobs="$jobs" -workers="$jobs"); fi
status=0
(cd "$out_dir" && ./parser_fuzz corpus "$root/test/fuzz/corpus" "${flags[@]}") || status=$?

if [ "$status" -ne 0 ] || compgen -G "$out_dir/artifacts/*" >/dev/null; then
  say "FAILED (exit $status); reproducers in $out_dir/artifacts/:"
  ls -l "$out_dir/artifacts/" || true
  exit 1
fi
say "no crash in ${seconds}s"
