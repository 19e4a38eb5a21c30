#!/usr/bin/env bash
# `cmake --install` lays out a command-line tool: both programs and the
# manual page, with the version filled in.
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_test: $*" >&2; exit 1; }

[ "$("$prefix/bin/tandrel" --version)" = "tandrel $version" ] || fail "tandrel --version"
[ -x "$prefix/bin/tandrel-preview" ] || fail "no tandrel-preview"
man="$prefix/share/man/man1/tandrel.1"
[ -f "$man" ] || fail "no $man"
grep -q "^\.TH TANDREL 1 .*\"tandrel $version\"" "$man" || fail "man page version"
for section in NAME SYNOPSIS "OUTPUT FORMATS" "EXIT STATUS" EXAMPLES; do
  grep -q "^\.SH $section" "$man" || fail "man page lacks $section"
done

[ "$("$prefix/bin/tandrel-batch" --version)" = "tandrel-batch $version" ] || fail "tandrel-batch --version"
batch_man="$prefix/share/man/man1/tandrel-batch.1"
grep -q "^\.TH TANDREL-BATCH 1 .*\"tandrel $version\"" "$batch_man" || fail "no tandrel-batch man page"

# tandrel-unwrap and its manual page.
[ "$("$prefix/bin/tandrel-unwrap" --version)" = "tandrel-unwrap $version" ] || fail "tandrel-unwrap --version"
unwrap_man="$prefix/share/man/man1/tandrel-unwrap.1"
[ -f "$unwrap_man" ] || fail "no $unwrap_man"
grep -q "^\.TH TANDREL-UNWRAP 1 .*\"tandrel $version\"" "$unwrap_man" || fail "tandrel-unwrap man page version"
