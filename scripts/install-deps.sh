#!/usr/bin/env bash
# Installs what building and testing tandrel needs, and only what is missing.
#
# CImg is header-only. Debian's cimg-dev pulls in X11 and OpenCV development
# packages (hundreds of packages) that tandrel never uses, so instead of
# installing it we download the package and unpack its header into .deps/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cimg_dir="$root/.deps/cimg"

packages=(g++ cmake make pkg-config libopenexr-dev zlib1g-dev libpng-dev
          libjpeg-dev libtiff-dev libgtest-dev libbenchmark-dev
          python3 python3-numpy)
# Extra package groups, asked for by name: fuzz (clang + libFuzzer), bench,
# valgrind (memcheck over the damaged-input regressions),
# readers (outside readers that the format tests load the maps with),
# package (dpkg-shlibdeps, which declares the .deb's dependencies).
for extra in "$@"; do
  case "$extra" in
    # dpkg-dev unpacks Debian's OpenEXR source for the instrumented build.
    fuzz)  packages+=(clang libclang-rt-14-dev dpkg-dev) ;;
    valgrind) packages+=(valgrind) ;;
    bench) packages+=(hyperfine time) ;;
    readers) packages+=(python3-openimageio) ;;
    package) packages+=(dpkg-dev) ;;
    *) echo "install-deps: unknown group '$extra'" >&2; exit 1 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

updated=0
apt_update() { [ "$updated" -eq 1 ] || { as_root apt-get update -qq; updated=1; }; }

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt_update
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$cimg_dir/CImg.h" ]; then
  echo "install-deps: unpacking CImg.h from Debian's cimg-dev into .deps/cimg"
  apt_update
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -qq cimg-dev 2>/dev/null && dpkg-deb -x cimg-dev_*.deb unpacked)
  mkdir -p "$cimg_dir"
  cp "$tmp/unpacked/usr/include/CImg.h" "$cimg_dir/CImg.h.part"
  mv "$cimg_dir/CImg.h.part" "$cimg_dir/CImg.h"
fi
