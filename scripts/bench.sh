#!/usr/bin/env bash
# Runs every benchmark executable; each reports its figures beside a baseline
# measured in the same run.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
