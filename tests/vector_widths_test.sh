#!/usr/bin/env bash
# Every copy of the vector loops, tested: the machines that run the tests
# have the widest (AVX-512), so the tests that compare the loops with their
# plain references run again under qemu-user as a processor with AVX2 and no
# AVX-512 (Haswell) and as one with neither (Nehalem), where the dispatch
# picks the other copies; the programs' maps there must be the native run's
# bytes. qemu's log of the code it runs then shows which copy of each cloned
# function ran: every one must have run, each in the copy the model picks and
# in no other.
# Usage: tests/vector_widths_test.sh <model> <test binary>...   (status 77: no qemu)
# The programs come from TANDREL_BINARY, TANDREL_UNWRAP_BINARY and
# SYNTH_FRAMES_BINARY.
set -euo pipefail
command -v qemu-x86_64 >/dev/null || {
  echo "vector_widths: skipped, no qemu-x86_64 (scripts/install-deps.sh vectors)"
  exit 77
}
model=$1
shift

# The copies each model runs, widest first; a function's chosen copy is the
# first of these it has.
case "$model" in
  Haswell) runs="avx2 default" ;;  # AVX2 and no AVX-512
  Nehalem) runs="default" ;;       # SSE4.2, no AVX
  *) echo "vector_widths: unknown model $model" >&2; exit 1 ;;
esac

# The suites of each binary that compare a cloned loop with its reference
# (and the arctangent at its rounding edges, the predictor at every width, a
# ZIP block's channels against the steps one after the other):
# a reduced table, as qemu is slow.
declare -A suites=(
  [unit_tests]='ComputeMaps.*:PhaseShifts.*:ReadFrame.HalfSamples*:ReadFrame.ZipPredictor*:ReadFrame.ZipRuns*'
  [quality_tests]='Noise.*:Denoise.*:Flying.*:Motion.*:WrapConfidence.MatchesTheReference:'\
'WrapConfidence.Skipping*:WrapConfidence.LimitsAndUnknowns:WrapConfidence.FlagsWithoutTheMap*:'\
'UnwrappedSigma.MatchesTheSteps*'
  [calibration_tests]='CalibrationCorrection.*:CalibrationFile.RefusesWhatItCannotTrustInOneLine'
  [unwrap_tests]='Unwrap.*:CorrectMultipath.*'
)
# Functions with copies that no input reaches: a radius r has 4r(r+1)
# neighbours, summed five at a time, so the last call takes 3, 4 or 5 of
# them, never 1 or 2.
unreachable='accumulate[12]E'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
logs=()

# Runs a program under the model, its translated code logged.
emulated() {
  local log="$work/qemu-${#logs[@]}.log"
  logs+=("$log")
  qemu-x86_64 -cpu "$model" -d in_asm -D "$log" "$@"
}

# qemu warns of each feature its emulation lacks: only the tests' output counts.
for binary in "$@"; do
  name=$(basename "$binary")
  filter=${suites[$name]:?"vector_widths: no suites listed for $name"}
  if emulated "$binary" --gtest_brief=1 --gtest_filter="$filter" >"$work/out" 2>&1; then
    echo "vector_widths: $model: $name: $(grep -E '^\[  PASSED  \]' "$work/out")"
  else
    echo "vector_widths: $model: $name failed:"
    grep -v "TCG doesn't support requested feature" "$work/out" | tail -n 40
    failed=1
  fi
done

# The programs over small scenes, natively and under the model: the same
# bytes in every map.
synth=${SYNTH_FRAMES_BINARY:?} tandrel=${TANDREL_BINARY:?} unwrap=${TANDREL_UNWRAP_BINARY:?}
frames="$work/frames"
mkdir -p "$frames"
steps=(--size 64x48 --type float --scene steps --motion 2,0.1 --noise 2)
"$synth" "${steps[@]}" "$frames/moving" >/dev/null
"$synth" "${steps[@]}" --frequencies 60000000,80000000 "$frames/moving" >/dev/null
"$synth" --size 64x48 --type half --noise 0.01 "$frames/wall" >/dev/null
"$synth" --size 64x48 --type float --noise 0.002 --phases 0,120,240 "$frames/three" >/dev/null
"$synth" --size 64x48 --type float --noise 0.002 --frequencies 60000000,80000000,100000000 \
  "$frames/far" >/dev/null
"$synth" --size 64x48 --type float --scene corner --noise 0.5 \
  --frequencies 16000000,80000000,120000000 "$frames/corner" >/dev/null
moving=("$frames"/moving_{0,1,2,3}.exr)
wall=("$frames"/wall_{0,1,2,3}.exr)
f60=("$frames"/far_f60000000_{0,1,2,3}.exr)
f80=("$frames"/far_f80000000_{0,1,2,3}.exr)
f100=("$frames"/far_f100000000_{0,1,2,3}.exr)
all_maps=int,amp,phase,depth,sigma,flags,valid,zdepth
runs_compared=0

# compare NAME PROGRAM ARGS...: OUT in ARGS is the output prefix.
compare() {
  local name=$1 program=$2
  shift 2
  local native="$work/native/$name" here="$work/$model/$name"
  mkdir -p "$native" "$here"
  "$program" "${@/#OUT/$native/maps}" >"$work/out" 2>&1 ||
    { echo "vector_widths: $name failed natively:"; cat "$work/out"; failed=1; return; }
  if ! emulated "$program" "${@/#OUT/$here/maps}" >"$work/out" 2>&1; then
    echo "vector_widths: $model: $name failed:"
    grep -v "TCG doesn't support requested feature" "$work/out"
    failed=1
    return
  fi
  local file same=1
  for file in "$native"/*; do
    if ! cmp -s "$file" "$here/$(basename "$file")"; then
      echo "vector_widths: $model: $name: $(basename "$file") differs from the native run's"
      failed=1
      same=0
    fi
  done
  runs_compared=$((runs_compared + same))
}

compare moving "$tandrel" --maps "$all_maps" --fov 60 "${moving[@]}" OUT 20e6 exr
compare denoised "$tandrel" --maps "$all_maps" --fov 60 --denoise 2 "${wall[@]}" OUT
compare modelled "$tandrel" --maps "$all_maps" --fov 60 --noise-model 0.001,0.0005 --denoise 1 \
  "${wall[@]}" OUT
compare three "$tandrel" --maps "$all_maps" --fov 60 --noise-model 0.001,0.0005 \
  --phases 0,120,240 "$frames"/three_{0,1,2}.exr OUT
compare two "$unwrap" 60e6 "${f60[@]}" 80e6 "${f80[@]}" OUT
compare three_frequencies "$unwrap" --denoise 1 --fov 60 \
  --maps int,amp,depth,residual,valid,confidence,sigma,flags,zdepth \
  60e6 "${f60[@]}" 80e6 "${f80[@]}" 100e6 "${f100[@]}" OUT
compare corner "$unwrap" --multipath correct 16e6 "$frames"/corner_f16000000_{0,1,2,3}.exr \
  80e6 "$frames"/corner_f80000000_{0,1,2,3}.exr 120e6 "$frames"/corner_f120000000_{0,1,2,3}.exr OUT
compare moving_two "$unwrap" 60e6 "$frames"/moving_f60000000_{0,1,2,3}.exr \
  80e6 "$frames"/moving_f80000000_{0,1,2,3}.exr OUT
echo "vector_widths: $model: $runs_compared program runs, the same bytes as natively"

# Which copy of each cloned function ran. A function with copies has a
# resolver, which picks its copy when the program starts.
cloned=$(for binary in "$@" "$tandrel" "$unwrap"; do nm --defined-only "$binary"; done |
  awk '{print $3}' | sed -n 's/\.resolver$//p' | sort -u)
copies=$(for binary in "$@" "$tandrel" "$unwrap"; do nm --defined-only "$binary"; done |
  awk '{print $3}' | grep -E '\.(avx512f|avx2|default)$' | sort -u)
ran=$(cat "${logs[@]}" | sed -n 's/^IN: //p' | grep -E '\.(avx512f|avx2|default)$' | sort -u)
[ -n "$cloned" ] || { echo "vector_widths: the build makes no copies"; failed=1; }
checked=0
for function in $cloned; do
  chosen=
  for copy in avx512f avx2 default; do
    case " $runs " in *" $copy "*) ;; *) continue ;; esac
    if grep -qxF "$function.$copy" <<<"$copies"; then chosen=$copy; break; fi
  done
  seen=
  for copy in avx512f avx2 default; do
    if grep -qxF "$function.$copy" <<<"$ran"; then seen+="$copy "; fi
  done
  if [ "$seen" = "$chosen " ]; then
    checked=$((checked + 1))
  elif [ -z "$seen" ] && grep -qE "$unreachable" <<<"$function"; then
    :
  else
    echo "vector_widths: $model: $(c++filt "$function") ran as copies [${seen}], not [$chosen]"
    failed=1
  fi
done
echo "vector_widths: $model: $checked cloned functions ran in the copy the model picks"
exit "$failed"
