#!/usr/bin/env bash
# The library's tests on every copy of its vector loops: the machines that
# run the tests have the widest (AVX-512), so each unit test binary runs
# again under qemu-user as a processor with AVX2 and no AVX-512 (Haswell)
# and as one with neither (Nehalem), where the dispatch picks the other
# copies. The same references, so the same bits on every width.
# Usage: tests/vector_widths_test.sh <model> <test binary>...   (status 77: no qemu)
set -euo pipefail
command -v qemu-x86_64 >/dev/null || {
  echo "vector_widths: skipped, no qemu-x86_64 (scripts/install-deps.sh vectors)"
  exit 77
}
model=$1
shift
failed=0
for binary in "$@"; do
  log=$(mktemp)
  # qemu warns of each feature its emulation lacks: only the tests' output counts.
  if qemu-x86_64 -cpu "$model" "$binary" --gtest_brief=1 >"$log" 2>&1; then
    echo "vector_widths: $model: $(basename "$binary"): $(grep -E '^\[  PASSED  \]' "$log")"
  else
    echo "vector_widths: $model: $(basename "$binary") failed:"
    grep -v "TCG doesn't support requested feature" "$log" | tail -n 40
    failed=1
  fi
  rm -f "$log"
done
exit "$failed"
