#!/usr/bin/env bash
# Installs what building and testing tandrel needs, and only what is missing.
#
#   scripts/install-deps.sh [GROUP...]
#
# CImg is header-only. Debian's cimg-dev pulls in X11 and OpenCV development
# packages (hundreds of packages) that tandrel never uses, so instead of
# installing it we take its header from the first of: .deps/cimg/ (an earlier
# run), /usr/include/CImg.h (cimg-dev installed anyway), a copy cached by an
# earlier clone in ${XDG_CACHE_HOME:-~/.cache}/tandrel/, or Debian's cimg-dev
# package, downloaded and unpacked (then cached for the next clone).
#
# The package lists are refreshed (apt-get update) only when apt cannot find
# or fetch something with the lists it has; a failure shows apt's own error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cimg_dir="$root/.deps/cimg"
cimg_cache="${XDG_CACHE_HOME:-$HOME/.cache}/tandrel"

packages=(g++ cmake make pkg-config libopenexr-dev nettle-dev zlib1g-dev libdeflate-dev libpng-dev
          libjpeg-dev libtiff-dev libyaml-cpp-dev libtinyxml2-dev libgtest-dev libbenchmark-dev
          python3 python3-numpy)
# Extra package groups, asked for by name: fuzz (clang + libFuzzer), bench,
# valgrind (memcheck over the damaged-input regressions),
# readers (outside readers that the format tests load the maps with),
# package (dpkg-shlibdeps from dpkg-dev declares the .deb's dependencies and
# needs `file`; lintian checks the package),
# clouds (Open3D and PCL's tools, which the point-cloud tests read clouds with).
# cluster (a one-node Slurm cluster the batch tests submit job arrays to),
# plot (matplotlib, for the picture of make demo-unwrap),
# browser (Debian's chromium, which the report test opens tandrel-report's page in),
# python (pybind11 and Python's headers build the module; pytest runs its tests),
# cleanroot (debootstrap, for scripts/clean-install-check.sh),
# vectors (qemu-user, which runs the unit tests as processors without AVX-512
# and without AVX2, so that every copy of the vector loops is tested).
for extra in "$@"; do
  case "$extra" in
    # dpkg-dev unpacks Debian's OpenEXR source for the instrumented build.
    fuzz)  packages+=(clang libclang-rt-14-dev dpkg-dev) ;;
    valgrind) packages+=(valgrind) ;;
    bench) packages+=(hyperfine time linux-perf) ;;  # perf: profiling the runs make bench times
    readers) packages+=(python3-openimageio) ;;
    package) packages+=(dpkg-dev file lintian) ;;
    clouds) packages+=(python3-open3d python3-yaml pcl-tools) ;;
    cluster) packages+=(slurm-wlm munge) ;;
    plot) packages+=(python3-matplotlib) ;;  # make demo-unwrap draws its error plot
    browser) packages+=(chromium) ;;
    python) packages+=(python3-dev pybind11-dev python3-pybind11 python3-pytest) ;;
    cleanroot) packages+=(debootstrap) ;;
    vectors) packages+=(qemu-user) ;;
    *) echo "install-deps: unknown group '$extra'" >&2; exit 1 ;;
  esac
done

say() { echo "install-deps: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    say "installing packages needs root: run this as root, or install sudo"
    exit 1
  fi
}

# Runs an apt-get command quietly; on failure, refreshes the package lists
# once and tries again, and if that fails too, shows apt's messages.
updated=0
apt_with_lists() {
  local log
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then rm -f "$log"; return 0; fi
  if [ "$updated" -eq 0 ]; then
    updated=1
    say "refreshing the package lists (apt-get update)"
    if as_root apt-get update -qq >"$log" 2>&1 && "$@" >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
  fi
  cat "$log" >&2
  rm -f "$log"
  return 1
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_with_lists as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    { say "could not install ${missing[*]} (apt's messages above)"; exit 1; }
fi

# Copies a header into place without ever leaving half a file under the name.
place_header() {
  mkdir -p "$(dirname "$2")"
  cp "$1" "$2.part"
  mv "$2.part" "$2"
}

is_cimg_header() { [ -s "$1" ] && grep -q '^#define cimg_version' "$1"; }

if [ -f "$cimg_dir/CImg.h" ] || is_cimg_header /usr/include/CImg.h; then
  exit 0
fi
if is_cimg_header "$cimg_cache/CImg.h"; then
  say "CImg.h from the cache $cimg_cache"
  place_header "$cimg_cache/CImg.h" "$cimg_dir/CImg.h"
  exit 0
fi

say "unpacking CImg.h from Debian's cimg-dev into .deps/cimg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt_with_lists apt-get download -q cimg-dev) ||
  { say "could not download cimg-dev (apt's messages above)"; exit 1; }
dpkg-deb -x "$tmp"/cimg-dev_*.deb "$tmp/unpacked"
is_cimg_header "$tmp/unpacked/usr/include/CImg.h" ||
  { say "cimg-dev holds no CImg.h"; exit 1; }
place_header "$tmp/unpacked/usr/include/CImg.h" "$cimg_dir/CImg.h"
# A cache that cannot be written only costs the next clone a download.
place_header "$tmp/unpacked/usr/include/CImg.h" "$cimg_cache/CImg.h" 2>/dev/null ||
  say "could not cache CImg.h in $cimg_cache"
