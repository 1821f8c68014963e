#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan, replays each seed
# corpus, then fuzzes each target for a bounded time.
#   short: 10 s per target (part of `make test`); long: 10 min per target.
set -euo pipefail
mode=${1:-short}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
case "$mode" in
  short) seconds=10 ;;
  long) seconds=600 ;;
  *) echo "usage: fuzz.sh short|long" >&2; exit 64 ;;
esac

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja \
  -DKELP_FUZZ=ON -DKELP_ASAN=ON -DKELP_TESTS=OFF -DKELP_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

shopt -s nullglob
targets=("$here"/fuzz/*_fuzz.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
pids=()
names=()
logs=$(mktemp -d)
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="$here/fuzz/corpus/$name"
  work="$build/corpus-work/$name"
  mkdir -p "$corpus" "$work"
  # Replay the committed corpus first, then explore from it into a scratch
  # folder so that a run never rewrites the tree.
  ( "$build/fuzz/$name" -runs=0 "$corpus" &&
    "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$work" "$corpus" ) >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
passed=0
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    echo "fuzz: ${names[$i]} ok"
  else
    failed=$((failed + 1))
    echo "fuzz: ${names[$i]} FAILED"
    tail -n 40 "$logs/${names[$i]}.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
