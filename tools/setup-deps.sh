#!/usr/bin/env bash
# Makes sure the Debian packages the build and the tests need are installed:
# installs the missing ones with apt-get when run as root, otherwise prints
# the command to run and fails.
set -u
packages="tcl-dev tk-dev cmake g++ xvfb xauth libgtest-dev libbenchmark-dev clang libclang-rt-14-dev"
missing=""
for p in $packages; do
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
