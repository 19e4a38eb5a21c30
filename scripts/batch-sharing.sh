#!/usr/bin/env bash
# Two tandrel-batch runs started together over one manifest share its items
# through the per-item locks: measures how many items each converted and the
# wall time against one batch alone (both with --jobs 1, so that two batches
# have twice the workers of one).
# Usage: scripts/batch-sharing.sh <build directory> [items] [WxH]
set -euo pipefail
build=$(realpath "$1")
items=${2:-24}
size=${3:-320x240}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir frames
for i in $(seq 1 "$items"); do
  "$build/synth-frames" --size "$size" --seed "$i" "frames/e$i" >/dev/null
  printf 'frames/e%s_0.exr\tframes/e%s_1.exr\tframes/e%s_2.exr\tframes/e%s_3.exr\tmaps/e%s\t2e7\traw\n' \
    "$i" "$i" "$i" "$i" "$i" >>manifest.tsv
done
count() { grep -c "\"status\":\"$1\"" "$2" || true; }
mkdir maps
start=$(date +%s.%N)
"$build/tandrel-batch" --jobs 1 --no-sync --log alone.jsonl manifest.tsv 2>/dev/null
alone=$(echo "$(date +%s.%N) - $start" | bc)
rm -rf maps && mkdir maps
start=$(date +%s.%N)
"$build/tandrel-batch" --jobs 1 --no-sync --log a.jsonl manifest.tsv 2>/dev/null &
"$build/tandrel-batch" --jobs 1 --no-sync --log b.jsonl manifest.tsv 2>/dev/null &
wait
together=$(echo "$(date +%s.%N) - $start" | bc)
printf 'batch-sharing: %s items of %s; one batch: %.2f s, %s converted\n' "$items" "$size" "$alone" "$(count done alone.jsonl)"
printf 'batch-sharing: two batches together: %.2f s (%.2fx one), converted %s + %s, skipped %s + %s\n' \
  "$together" "$(echo "$alone / $together" | bc -l)" "$(count done a.jsonl)" "$(count done b.jsonl)" \
  "$(count skipped a.jsonl)" "$(count skipped b.jsonl)"
