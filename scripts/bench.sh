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
# The browser package in Chromium: round trips beside a bare WebSocket echo,
# and PluginNode's underruns per jitter buffer (a minute per setting).
root="$(dirname "$0")/.."
if [ -x /usr/bin/chromium ] && [ -d "$root/web/node_modules/playwright-core" ]; then
  echo "== web"
  node "$root/bench/web/bench.mjs" "$build/kelp-plugin-bridge" --transport both
fi
