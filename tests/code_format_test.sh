#!/bin/sh
# The C++ sources follow .clang-format (clang-format -i FILE puts one right).
set -eu
root=$1
cd "$root"
if ! command -v clang-format >/dev/null; then
    echo "code_format: clang-format is not installed"
    exit 77
fi
files=$(git ls-files '*.cpp' '*.hpp' | grep -v '^tests/fault_shim/')
clang-format --dry-run -Werror $files
echo "code_format: $(echo "$files" | wc -l) files follow .clang-format"
