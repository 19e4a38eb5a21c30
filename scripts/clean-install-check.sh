#!/usr/bin/env bash
# Installs a tandrel package into a fresh minimal Debian 12 (debootstrap
# --variant=minbase) and imports the Python module there, with nothing else
# installed by hand: what a user of a clean machine gets from apt.
#
#   scripts/clean-install-check.sh build/tandrel_<version>_amd64.deb [ROOT]
#
# Needs root and the network (scripts/install-deps.sh cleanroot installs
# debootstrap). ROOT (default a new temporary folder) is bootstrapped once
# and reused when it already holds a system; the package is installed into
# it afresh each time.
set -euo pipefail
deb=$(realpath "$1")
root=${2:-$(mktemp -d /tmp/tandrel-clean-XXXXXX)}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log" >&2; exit 1; }
fi
mounted=()
cleanup() {  # the last mounted first
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs" && mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$name" >/dev/null
chroot "$root" tandrel --version
chroot "$root" python3 -c "import tandrel; print(tandrel.__version__)"
