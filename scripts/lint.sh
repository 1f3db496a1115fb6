#!/usr/bin/env bash
# The conventions, checked: every C++ file formatted as .clang-format says,
# and clang-tidy (the checks in .clang-tidy, every warning an error) over the
# program's own sources, using the compile commands of the ci build.
# Usage: scripts/lint.sh [--format-only] [FILE_REGEX]
#   FILE_REGEX limits clang-tidy to matching sources (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
format_only=0
if [ "${1:-}" = "--format-only" ]; then
  format_only=1
  shift
fi
regex="${1:-^$PWD/(api|class|codec|hosts|httpd|sandbox|app|python)/.*\.cpp$}"

bash scripts/install-deps.sh
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.hpp')
echo "== clang-format: ${#files[@]} files"
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "formatting differs from .clang-format: run clang-format -i on the files above" >&2
  exit 1
fi
[ "$format_only" -eq 1 ] && exit 0

build=build/ci
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset ci >/dev/null
fi
# The embedded store page and the word table are generated before anything
# compiles against them.
ninja -C "$build" generated/web_assets.cpp generated/word_ranges.inc >/dev/null 2>&1 || true
echo "== clang-tidy"
{ run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$regex" 2>&1 || true; } | sed "s/\x1b\[[0-9;]*m//g" >"$build/clang-tidy.log"
if grep -qE "(warning|error): " "$build/clang-tidy.log"; then
  grep -E -A3 "(warning|error): " "$build/clang-tidy.log" | grep -v "^--$" >&2
  echo "clang-tidy: findings above (the whole log: $build/clang-tidy.log)" >&2
  exit 1
fi
echo "lint done: formatted, and clang-tidy found nothing"
