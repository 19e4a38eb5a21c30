#!/usr/bin/env bash
# Writes a 320x240 example exposure with a known depth map, converts it with
# tandrel and reports how far the depth map is from the truth.
set -euo pipefail

build=${1:-build}
out=demo-out
mkdir -p "$out"

"$build/synth-frames" --size 320x240 --type float --depth-out "$out/true_depth.raw" "$out/scene"
"$build/tandrel" "$out"/scene_{0,1,2,3}.exr "$out/demo" 20e6 raw

echo "tandrel wrote:"
for map in int amp phase depth; do echo "  $out/demo_$map.raw"; done

/usr/bin/python3 - "$out/demo_depth.raw" "$out/true_depth.raw" <<'PY'
import sys
import numpy as np
depth = np.fromfile(sys.argv[1], dtype="<f4").reshape(240, 320)
truth = np.fromfile(sys.argv[2], dtype="<f4").reshape(240, 320)
error = np.abs(depth.astype(np.float64) - truth)
print(f"depth {truth.min():.3f} m .. {truth.max():.3f} m; "
      f"error against the true depth: max {error.max():.2e} m, mean {error.mean():.2e} m")
PY

"$build/tandrel-preview" --format raw --size 320x240 "$out/demo" "$out/preview.png"
echo "picture of the four maps: $out/preview.png"
