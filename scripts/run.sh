#!/usr/bin/env bash
# make run: the demo page served on 127.0.0.1:5173 and the bridge started in
# --dev mode by its launcher, which opens the page connected in the browser.
# Without a browser the bridge runs on its own and the page takes its port
# and token by hand.
set -uo pipefail
build=${1:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
page="http://127.0.0.1:5173/demo/"

node "$root/web/server/serve.js" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT

echo "Demo page: $page"
if [ -n "${BROWSER:-}" ] || command -v xdg-open >/dev/null; then
  "$build/kelp-plugin-bridge-launch" --dev "$page"
  status=$?
  # 69: no browser would start (xdg-open without a desktop).
  [ "$status" -ne 69 ] && exit "$status"
fi
echo "No browser to open it: open $page yourself and enter the port and token"
echo "the bridge prints below (Ctrl-C stops it)."
"$build/kelp-plugin-bridge" --dev
