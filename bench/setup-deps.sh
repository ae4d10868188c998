#!/usr/bin/env bash
# What `make bench` adds to the build's packages: GDAL's Python binding, for
# the figure of GDAL's own decode of the DTED tile. It is optional: as root
# the missing package is installed with apt-get; otherwise the command is
# printed and the benchmarks run without that figure.
set -u
packages="python3-gdal"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null && exit 0
  echo "bench: apt-get could not install:$missing; GDAL's figure is left out" >&2
  exit 0
fi
echo "bench: without$missing GDAL's figure is left out; install with: sudo apt-get install$missing" >&2
exit 0
