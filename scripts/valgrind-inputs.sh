#!/usr/bin/env bash
# Runs tandrel under valgrind's memcheck over damaged and unusual frames: each
# file given as all four frames. Fails when memcheck reports any error in
# tandrel or the libraries it links (an uninitialised value, an invalid read or
# write, a leak not named in tests/valgrind.supp), whatever tandrel's own exit
# status. Sanitizers do not see reads of uninitialised memory; memcheck does.
#
# Usage: scripts/valgrind-inputs.sh <tandrel binary> <file or directory>...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tandrel=$(realpath "$1")
shift
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=()
for source in "$@"; do
  if [ -d "$source" ]; then
    while IFS= read -r -d '' file; do inputs+=("$(realpath "$file")"); done \
      < <(find "$source" -maxdepth 1 -name '*.exr' \( -type f -o -type l \) -print0 | sort -z)
  else
    inputs+=("$(realpath "$source")")
  fi
done
[ "${#inputs[@]}" -gt 0 ] || { echo "valgrind-inputs: no inputs" >&2; exit 1; }

# One run: status 99 (memcheck's) marks a finding; tandrel's own 0 or 2 is fine.
check_one() {
  local input=$1 index=$2
  local dir="$work/$index"
  mkdir -p "$dir"
  local status=0
  (cd "$dir" && valgrind --quiet --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --suppressions="$root/tests/valgrind.supp" \
      "$tandrel" "$input" "$input" "$input" "$input" out >/dev/null 2>valgrind.log) || status=$?
  if [ "$status" -eq 99 ]; then
    { echo "valgrind-inputs: memcheck error with $input"; cat "$dir/valgrind.log"; } >"$work/failed-$index"
  elif [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
    echo "valgrind-inputs: $input: tandrel exited with status $status" >"$work/failed-$index"
  fi
  rm -rf "$dir"
}
export -f check_one
export work tandrel root

start=$(date +%s)
for i in "${!inputs[@]}"; do printf '%s\0%s\0' "${inputs[$i]}" "$i"; done |
  xargs -0 -n 2 -P "$jobs" bash -c 'check_one "$0" "$1"'
seconds=$(( $(date +%s) - start ))

if compgen -G "$work/failed-*" >/dev/null; then
  cat "$work"/failed-*
  echo "valgrind-inputs: $(ls "$work"/failed-* | wc -l) of ${#inputs[@]} inputs failed" >&2
  exit 1
fi
echo "valgrind-inputs: ${#inputs[@]} inputs, no memcheck errors (${seconds}s)"
