#!/usr/bin/env bash
# Writes the seed corpora of the map reader's, the manifest parser's and the
# calibration reader's fuzz targets: a small map in every exact format
# (written by tandrel), the damaged OpenEXR files kept as regressions given as
# EXR maps, a few manifests, and two small calibration files (synth-walls'). A map seed's first byte picks its reader among the readable
# formats, in the order tandrel-preview's help lists them (the table's).
# Each map also cut short, and the kept findings of tests/regressions/maps.
# Usage: scripts/map-fuzz-seeds.sh <build directory> <map corpus> <manifest corpus> <calibration corpus>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
maps=$2
manifests=$3
calibrations=$4
mkdir -p "$maps" "$manifests" "$calibrations"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/synth-frames" --size 5x3 "$work/f" >/dev/null
# The list is the indented line after "Map formats read" in the help.
read -r -a formats < <("$build/tandrel-preview" --help |
  awk '/Map formats read/ { found = 1; next } found && /^  / { print; exit }' | tr -d ',.')
[ "${#formats[@]}" -gt 5 ] || { echo "map-fuzz-seeds: no format list in tandrel-preview --help" >&2; exit 1; }
for i in "${!formats[@]}"; do
  word=${formats[$i]}
  "$build/tandrel" "$work/f_0.exr" "$work/f_1.exr" "$work/f_2.exr" "$work/f_3.exr" "$work/m" 2e7 "$word"
  # The selector, then two bytes of raw width (5), then the file.
  { printf "\\x$(printf %02x "$i")\\x04\\x00"; cat "$work/m_depth.$word"; } >"$maps/seed-$word"
  # The same map cut short by 4 bytes: the commonest damage, and the end of
  # a file where a reader's bounds are tested.
  head -c "$(( $(stat -c %s "$maps/seed-$word") - 4 ))" "$maps/seed-$word" >"$maps/cut-$word"
  # Kept findings of the map readers, as maps of this format.
  for kept in "$root"/tests/regressions/maps/*."$word"; do
    [ -e "$kept" ] || continue
    { printf "\\x$(printf %02x "$i")\\x04\\x00"; cat "$kept"; } >"$maps/kept-$(basename "$kept")"
  done
  if [ "$word" = exr ]; then
    for damaged in "$root"/tests/regressions/*.exr; do
      { printf "\\x$(printf %02x "$i")\\x00\\x00"; cat "$damaged"; } >"$maps/damaged-$(basename "$damaged")"
    done
  fi
done
printf 'a_0.exr\ta_1.exr\ta_2.exr\ta_3.exr\tout/a\t30e6\texr\n# comment\n\nb_0.exr\tb_1.exr\tb_2.exr\tb_3.exr\tout/b\n' \
  >"$manifests/seed-convert"
printf 'unwrap\t80e6\ta_0.exr\ta_1.exr\ta_2.exr\ta_3.exr\t100e6\tb_0.exr\tb_1.exr\tb_2.exr\tb_3.exr\tout/u\r\n' \
  >"$manifests/seed-unwrap"
printf '\xef\xbb\xbfa_0.exr\ta_1.exr\ta_2.exr\ta_3.exr\tout/a\n--channel\tY\ta\tb\tc\td\tout/a\n' \
  >"$manifests/seed-odd"
"$build/synth-walls" --size 4x3 --walls 2 "$work/w1" >/dev/null
cp "$work/w1/truth.exr" "$calibrations/seed-one-frequency"
"$build/synth-walls" --size 3x2 --walls 2 --frequencies 80000000,100000000 --drift 0.001 \
  "$work/w2" >/dev/null
cp "$work/w2/truth.exr" "$calibrations/seed-two-frequencies"
echo "map-fuzz-seeds: ${#formats[@]} formats into $maps, 3 manifests into $manifests," \
  "2 calibrations into $calibrations"
