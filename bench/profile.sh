#!/usr/bin/env bash
# Profiles one side of one photo benchmark case with perf (Debian linux-perf):
# records the tclsh process with call graphs while it runs the case COUNT
# times under Xvfb (the timed operations alone), then prints the shared
# objects and functions by their own share of the time.
# Usage: bench/profile.sh CASE [quill|tk] [COUNT] [BUILD]
#   CASE: dted short float byte write data base64 region-dted region-short ...
# Needs a `make bench` build first (the inputs in BUILD/bench-files).
set -eu
case_id=${1:?usage: bench/profile.sh CASE [quill|tk] [COUNT] [BUILD]}
side=${2:-quill}
count=${3:-20}
build=${4:-build-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
command -v perf >/dev/null || "$here/tools/setup-deps.sh" profile || exit 2
[ -d "$build/bench-files" ] || { echo "profile: no $build/bench-files: run make bench first" >&2; exit 2; }
out="$build/profile-$case_id-$side.data"
# perf starts disabled; the benchmark enables it around each timed operation
# through these fifos, so that start-up and set-up stay out of the profile.
fifos=$(mktemp -d)
trap 'rm -rf "$fifos"' EXIT
mkfifo "$fifos/control" "$fifos/ack"
QUILL_PERF_CONTROL="$fifos/control,$fifos/ack" "$here/tools/with-xvfb" \
  perf record -q -g -D -1 --control="fifo:$fifos/control,$fifos/ack" -o "$out" -- \
  tclsh "$here/bench/photo_bench.tcl" "$build" "$build/bench-files" -profile "$case_id" "$side" "$count"
echo "== $case_id, $side side, $count runs: own time by shared object"
perf report -i "$out" --no-children --stdio --sort dso --percent-limit 1 -g none 2>/dev/null | grep -v '^#' | grep -v '^$'
echo "== own time by function (at least 1 %)"
perf report -i "$out" --no-children --stdio --sort dso,sym --percent-limit 1 -g none 2>/dev/null | grep -v '^#' | grep -v '^$'
echo "call graphs: perf report -i $out --no-children"
