#!/usr/bin/env bash
# The tree's habits, checked: clang-format (.clang-format) finds no change to
# make, and clang-tidy (.clang-tidy: the bugprone and concurrency checks)
# finds nothing, over every C++ source of ours. Part of `make test`.
#   lint.sh          check
#   lint.sh format   rewrite the sources in place instead
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${LINT_BUILD:-$here/build-lint}
mode=${1:-check}

# Our sources: everything C++ that git knows or would add, not the fuzz corpus.
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | grep -v '^fuzz/corpus/')

if [ "$mode" = format ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

mkdir -p "$build"
status=0
if ! clang-format --dry-run --Werror "${sources[@]}" 2>"$build/format.log"; then
  echo "lint: clang-format would change these files (make format):"
  grep -o '^[^:]*' "$build/format.log" | sort -u | sed 's/^/  /'
  status=1
fi

# clang-tidy reads the compile commands of an ordinary configure; nothing
# needs to be built. The fuzz targets build only with clang's fuzzer flags,
# so they are formatted but not tidied here.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
units=$(printf '%s\n' "${sources[@]}" | grep -cE '^(src|tests|bench)/.*\.cpp$')
if ! run-clang-tidy -p "$build" -quiet -j "$(nproc)" "^$here/(src|tests|bench)/" >"$build/tidy.log" 2>&1; then
  echo "lint: clang-tidy found problems:"
  sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -E 'warning:|error:' | sort -u | head -100
  status=1
fi
if [ "$status" -eq 0 ]; then echo "lint: clean (${#sources[@]} files formatted, $units units tidied)"; fi
exit "$status"
