#!/usr/bin/env bash
# Writes the fuzzer's seed corpus: one small frame per layout the reader must
# handle (scanline and tiled, half/float/uint, every compression, offset data
# windows, luminance-only, R-only, multi-part, deep, 2x2-sampled), and each
# decoder in the tiled reader too (one level, mip-mapped, rip-mapped).
# Usage: scripts/fuzz-seeds.sh <synth-frames binary> <corpus directory>
set -euo pipefail
synth=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

n=0
seed() {
    n=$((n + 1))
    "$synth" --seed "$n" --noise 0.01 "$@" "$work/s" >/dev/null
    cp "$work/s_0.exr" "$out/seed-$(printf %02d $n).exr"
}

for c in none rle zips zip piz pxr24 dwaa dwab; do seed --size 8x6 --compression "$c"; done
for c in none zip piz b44 b44a dwaa; do seed --size 8x6 --type half --compression "$c"; done
for c in none rle zip piz; do seed --size 8x6 --type uint --compression "$c"; done
seed --size 8x6 --tiled 4 --compression none
seed --size 9x7 --tiled 4x2 --type half --compression zip
seed --size 8x6 --tiled 4 --type uint --compression rle
for c in rle zips piz pxr24 dwaa dwab; do seed --size 9x7 --tiled 4 --compression "$c"; done
for c in b44 b44a pxr24 rle zips dwab; do seed --size 9x7 --tiled 4x3 --type half --compression "$c"; done
for c in pxr24 b44 dwab zips; do seed --size 8x6 --type uint --compression "$c"; done
for c in rle zips pxr24 b44a dwab; do seed --size 8x6 --type half --compression "$c"; done
seed --size 8x6 --compression b44
seed --size 9x7 --tiled 2 --levels mipmap --type half --compression zip
seed --size 9x7 --tiled 2x3 --levels ripmap --compression piz
seed --size 8x6 --tiled 4 --levels mipmap --offset -3,2 --compression none
seed --size 8x6 --tiled 4 --multipart --type half --compression dwaa
seed --size 8x6 --multipart --type uint --compression piz
# Large enough that PIZ and PXR24 blocks are stored coded, not as plain bytes.
seed --size 32x24 --compression piz
seed --size 32x24 --tiled 16 --type half --compression piz
seed --size 32x24 --type uint --compression pxr24
seed --size 8x6 --offset 100,50
seed --size 8x6 --offset -3,-5 --type half --compression piz
seed --size 8x6 --tiled 4 --offset -2,3
seed --size 8x6 --channels y
seed --size 8x6 --channels r --type half
seed --size 1x1
seed --size 8x6 --multipart
seed --size 8x6 --deep
seed --size 8x6 --deep --compression rle
seed --size 8x6 --subsample
seed --size 8x6 --subsample --channels y --offset 2,2
echo "fuzz-seeds: $n seeds in $out"
