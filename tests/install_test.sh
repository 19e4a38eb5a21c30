#!/usr/bin/env bash
# `cmake --install` lays out a command-line tool: the programs, a compressed
# manual page for every program with the version filled in, the licence terms
# and the changelog.
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_test: $*" >&2; exit 1; }

[ "$("$prefix/bin/tandrel" --version)" = "tandrel $version" ] || fail "tandrel --version"
[ -x "$prefix/bin/tandrel-preview" ] || fail "no tandrel-preview"

for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  man="$prefix/share/man/man1/$name.1.gz"
  [ -f "$man" ] || fail "$name has no manual page $man"
  page=$(gzip -dc "$man")
  grep -q "^\.TH $(echo "$name" | tr '[:lower:]' '[:upper:]') 1 .*\"tandrel $version\"" <<<"$page" ||
    fail "$man: no .TH line with the version"
  for section in NAME SYNOPSIS "EXIT STATUS" EXAMPLES; do
    grep -q "^\.SH \"\?$section" <<<"$page" || fail "$man lacks $section"
  done
done
gzip -dc "$prefix/share/man/man1/tandrel.1.gz" | grep -q '^\.SH "\?OUTPUT FORMATS' ||
  fail "tandrel.1 lacks OUTPUT FORMATS"

doc="$prefix/share/doc/tandrel"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$doc/copyright" || fail "$doc/copyright is not machine-readable"
for license in BSD-3-Clause CeCILL-C; do
  grep -q "^License: $license\$" "$doc/copyright" || fail "$doc/copyright lacks the $license text"
done
gzip -dc "$doc/changelog.Debian.gz" | head -n 1 | grep -q "^tandrel ($version-" ||
  fail "changelog.Debian.gz does not start with version $version"
[ -x "$prefix/bin/tandrel-cloud" ] || fail "no tandrel-cloud"

[ "$("$prefix/bin/tandrel-batch" --version)" = "tandrel-batch $version" ] || fail "tandrel-batch --version"
[ "$("$prefix/bin/tandrel-unwrap" --version)" = "tandrel-unwrap $version" ] || fail "tandrel-unwrap --version"

# The Python module, where it is built: importable from the installed tree
# (a sanitizer build's module loads only into an interpreter that preloads
# the sanitizer's runtime, which the module's own test does).
if [ -d "$build/python/tandrel" ] && ! grep -q '^TANDREL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  site=("$prefix"/lib/python3.*/dist-packages)
  [ -f "${site[0]}/tandrel/__init__.pyi" ] || fail "no tandrel/__init__.pyi in ${site[0]}"
  [ "$(cd / && PYTHONPATH="${site[0]}" /usr/bin/python3 -c 'import tandrel; print(tandrel.__version__)')" = "$version" ] ||
    fail "the installed module does not import with its version"
fi
