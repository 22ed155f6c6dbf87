#!/usr/bin/env bash
# Fails when a C++ file of the checkout (tracked, or new and not ignored)
# differs from what .clang-format makes of it. Run from anywhere.
# clang-format takes many files per run (its start-up costs more than a
# file), so the check stays short while CTest runs other tests beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format not found"; exit 1; }
list=$(mktemp); out=$(mktemp); trap 'rm -f "$list" "$out"' EXIT
git ls-files -co --exclude-standard -- '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done >"$list"
status=0
xargs -a "$list" -d '\n' -P 2 -n 100 clang-format --dry-run -Werror >/dev/null 2>"$out" || status=$?
bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$out" | sort -u)
if [ -n "$bad" ]; then
  echo "not formatted (run: clang-format -i FILE):"; printf '  %s\n' $bad
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "clang-format failed:"; cat "$out"
  exit 1
fi
echo "$(wc -l <"$list") files formatted"
