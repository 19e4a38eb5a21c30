#!/usr/bin/env bash
# The goals of the map readers, measured: every bad map of the tests' bomb
# generator, every damaged OpenEXR file of tests/regressions and every kept
# map of tests/regressions/maps given to each
# program that reads maps (tandrel-cloud, tandrel-preview), under a 3 GB
# address-space cap and a 60 s limit. Prints, per program, the slowest run
# and the largest resident memory (/usr/bin/time) against the goals (under
# 0.25 s and 16 MB: figures to read, not a pass or fail, since a loaded
# machine is slower); fails when a run is not refused with status 2 and one
# line naming the file. With --memcheck, each run again under valgrind's
# memcheck, failing on any error.
# Usage: scripts/map-reader-goals.sh <build directory> [--memcheck]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
memcheck=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/tests/write-bad-maps" "$work/maps" >/dev/null
cp "$root"/tests/regressions/*.exr "$root"/tests/regressions/maps/* "$work/maps/"
failures=0
runs=0

# One run as a user gives it: tandrel-cloud takes the map's name; tandrel-preview
# the set's name, so the map is copied in as <set>_depth.<extension>.
run_one() {
  local program=$1 map=$2 size=$3 dir=$4
  local extension=${map##*.} given
  mkdir -p "$dir"
  local args=()
  if [ "$program" = tandrel-cloud ]; then
    given=$(basename "$map")
    cp "$map" "$dir/$given"
    args=(--fov 60)
    [ -z "$size" ] || args+=(--size "$size")
    args+=("$given" cloud.ply)
  else
    given=set_depth.$extension
    cp "$map" "$dir/$given"
    args=(--format "$extension")
    [ -z "$size" ] || args+=(--size "$size")
    args+=(set preview.png)
  fi
  echo "$given"
  printf '%s\0' "${args[@]}" >"$dir/args"
}

for program in tandrel-cloud tandrel-preview; do
  slowest=0
  largest=0
  for map in "$work"/maps/*; do
    case $map in *.txt) continue ;; esac
    size=$(awk -v name="$(basename "$map")" '$1 == name { print $2 }' "$work/maps/sizes.txt")
    dir=$work/run
    rm -rf "$dir"
    given=$(run_one "$program" "$map" "$size" "$dir")
    mapfile -d '' args <"$dir/args"
    status=0
    (cd "$dir" && prlimit --as=3000000000 timeout 60 /usr/bin/time -f '%e %M' -o time.txt \
        "$build/$program" "${args[@]}" 2>err.txt) || status=$?
    read -r seconds kilobytes < <(tail -n 1 "$dir/time.txt") || { seconds=60; kilobytes=0; }
    lines=$(grep -c '' "$dir/err.txt" || true)
    runs=$((runs + 1))
    if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ] || ! grep -q "^$program: $given: " "$dir/err.txt"; then
      echo "map-reader-goals: $program $(basename "$map"): status $status, $seconds s, $kilobytes KB: $(head -c 300 "$dir/err.txt")"
      failures=$((failures + 1))
    fi
    slowest=$(awk -v a="$slowest" -v b="$seconds" 'BEGIN { print (b > a ? b : a) }')
    largest=$(( kilobytes > largest ? kilobytes : largest ))
    if [ "$memcheck" = --memcheck ]; then
      if ! (cd "$dir" && valgrind --quiet --error-exitcode=99 --leak-check=full \
              --errors-for-leak-kinds=definite --suppressions="$root/tests/valgrind.supp" \
              "$build/$program" "${args[@]}" >/dev/null 2>valgrind.txt); then
        if grep -q '^==' "$dir/valgrind.txt"; then
          echo "map-reader-goals: memcheck error, $program $(basename "$map")"
          cat "$dir/valgrind.txt"
          failures=$((failures + 1))
        fi
      fi
    fi
  done
  met=$(awk -v s="$slowest" -v k="$largest" 'BEGIN { print (s < 0.25 && k < 16000) ? "met" : "NOT met" }')
  echo "map-reader-goals: $program: $(ls "$work"/maps | grep -vc '\.txt$') bad maps refused, slowest ${slowest} s, largest ${largest} KB resident (goal < 0.25 s, < 16 MB: $met)"
done
if [ "$memcheck" = --memcheck ]; then
  echo "map-reader-goals: memcheck over $runs runs: $failures failures"
fi
[ "$failures" -eq 0 ]
