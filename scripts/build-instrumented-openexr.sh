#!/usr/bin/env bash
# Builds the OpenEXR library that tandrel links (Debian's source of the
# installed version, with Debian's patches) instrumented for the fuzzer:
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage, so
# that the decoder's own code counts as coverage and its overflows as crashes.
# Only the libraries are built (OpenEXR, OpenEXRCore, Iex, IlmThread, static);
# Imath stays Debian's.
#
# Usage: scripts/build-instrumented-openexr.sh <directory>
# Installs into <directory>/install (CMake package OpenEXR) once; a later run
# with the same version and flags does nothing.
set -euo pipefail

dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
prefix="$dir/install"
jobs=${JOBS:-$(nproc)}

version=$(dpkg-query -W -f='${Version}' libopenexr-dev)
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link"
flags+=" -fno-sanitize-recover=undefined"
stamp="$prefix/.built"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version $flags" ]; then
  exit 0
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# apt-get source needs a deb-src line for the archive the binary package came
# from; add one beside each deb822 source that has none.
ensure_deb_src() {
  if apt-get source --print-uris -qq "openexr=$version" >/dev/null 2>&1; then
    return
  fi
  local list=/etc/apt/sources.list.d/tandrel-deb-src.sources
  echo "build-instrumented-openexr: adding source entries ($list)"
  local tmp
  tmp=$(mktemp)
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ "$file" = "$list" ] && continue
    # Every stanza of Debian's own archive becomes a deb-src stanza.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /URIs:[^\n]*debian\.org/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      "$file" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*debian\.org' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >"$tmp.list" || true
    [ -s "$tmp.list" ] && as_root cp "$tmp.list" /etc/apt/sources.list.d/tandrel-deb-src.list
    rm -f "$tmp.list"
  fi
  [ -s "$tmp" ] && as_root install -m 644 "$tmp" "$list"
  rm -f "$tmp"
  as_root apt-get update -qq
}

source_dir="$dir/openexr-source"
if [ ! -f "$source_dir/CMakeLists.txt" ]; then
  ensure_deb_src
  fetch="$dir/fetch"
  rm -rf "$fetch"
  mkdir -p "$fetch"
  echo "build-instrumented-openexr: fetching Debian's source of openexr $version"
  # Unpacked with Debian's patches applied, as the installed library was built.
  (cd "$fetch" && apt-get source -qq "openexr=$version" >/dev/null)
  rm -rf "$source_dir"
  mv "$(find "$fetch" -mindepth 1 -maxdepth 1 -type d -name 'openexr-*' | head -n 1)" "$source_dir"
  rm -rf "$fetch"
fi

echo "build-instrumented-openexr: building OpenEXR $version with sanitizers (once)"
build="$dir/build"
rm -rf "$build" "$prefix"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DOPENEXR_BUILD_TOOLS=OFF -DOPENEXR_INSTALL_EXAMPLES=OFF \
  -DOPENEXR_INSTALL_TOOLS=OFF \
  -DOPENEXR_FORCE_INTERNAL_IMATH=OFF >"$dir/configure.log" 2>&1 ||
  { tail -n 30 "$dir/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" >"$dir/build.log" 2>&1 ||
  { grep -E 'error|Error' "$dir/build.log" | head -n 30 >&2; exit 1; }
cmake --install "$build" >/dev/null
echo "$version $flags" >"$stamp"
echo "build-instrumented-openexr: installed in $prefix"
