#!/usr/bin/env bash
# Makes sure the Debian packages of the named groups are installed: installs
# the missing ones with apt-get when run as root, otherwise prints the
# command to run and fails.
# Usage: setup-deps.sh [GROUP...]   (no group: every group)
#   build     what building and installing need: Tcl/Tk headers, cmake, g++,
#             make
#   tk9       building Tcl/Tk 9.0 from Debian's source packages (make
#             build-tk9): the build group and the X11, Xft, XScreenSaver
#             and zlib development packages
#   test      the normal build's suite (make check): Xvfb, GoogleTest, groff
#             for the manual pages, xwd for the viewer's screenshots, GDAL's
#             tools and Python binding that the DTED and colour tests compare
#             with, matplotlib that the colour maps are checked against
#   sanitize  the suite under ASan and UBSan: the test group and clang
#   fuzz      the libFuzzer targets: clang and its runtime
#   bench     the benchmarks: Google Benchmark, Xvfb
#   demo      make demo: Xvfb
#   gdal      GDAL's Python binding, for the benchmarks' figure of GDAL's own
#             DTED decode (optional: make bench goes on without it)
#   profile   perf, for bench/profile.sh
set -u
group_packages() {
  case $1 in
    build) echo "tcl-dev tk-dev cmake g++ make" ;;
    tk9) echo "$(group_packages build) libx11-dev libxft-dev libxss-dev zlib1g-dev" ;;
    test) echo "$(group_packages build) xvfb xauth libgtest-dev groff-base x11-apps gdal-bin python3-gdal python3-matplotlib" ;;
    sanitize) echo "$(group_packages test) clang libclang-rt-14-dev" ;;
    fuzz) echo "$(group_packages build) clang libclang-rt-14-dev" ;;
    bench) echo "$(group_packages build) libbenchmark-dev xvfb xauth" ;;
    demo) echo "$(group_packages build) xvfb xauth" ;;
    gdal) echo "python3-gdal" ;;
    profile) echo "linux-perf" ;;
    *) echo "setup-deps.sh: unknown group \"$1\": must be build, tk9, test, sanitize, fuzz, bench, demo, gdal or profile" >&2; return 1 ;;
  esac
}
groups=${*:-build tk9 test sanitize fuzz bench demo}
packages=""
for g in $groups; do
  list=$(group_packages "$g") || exit 2
  packages="$packages $list"
done
missing=""
for p in $(echo $packages | tr ' ' '\n' | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
    echo "apt-get could not install:$missing" >&2; exit 1; }
  exit 0
fi
echo "Missing Debian packages:$missing" >&2
echo "Install them with: sudo apt-get install$missing" >&2
exit 1
