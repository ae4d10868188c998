#!/usr/bin/env bash
# Runs each fuzz target of a QUILL_FUZZ build for a bounded time, starting
# from the committed seed corpus copied into a scratch folder (the committed
# seeds never change), and fails on any finding: a crash, a sanitizer report,
# a leak, an input slower than the timeout or one that allocates too much.
# Prints executions and executions per second per target.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]   (SECONDS per target, default 60)
set -u
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$here/corpus-run
rm -rf "$scratch"
mkdir -p "$scratch"

# Target, dictionary, longest input: a DTED header block alone is 3428 bytes.
targets="fuzz_raw_read:raw:4096 fuzz_raw_write:raw:4096 fuzz_dted_read:dted:16384"
status=0
passed=0
failed=0
for entry in $targets; do
  IFS=: read -r name dict maxlen <<< "$entry"
  binary=$build/fuzz/$name
  if [ ! -x "$binary" ]; then
    echo "FAIL $name: $binary was not built"
    status=1
    failed=$((failed + 1))
    continue
  fi
  # libFuzzer reads its corpus folder recursively: findings and the log go
  # beside it.
  corpus=$scratch/$name
  artifacts=$scratch/$name-findings
  mkdir -p "$corpus" "$artifacts"
  cp -r "$here/corpus/$name/." "$corpus/"
  log=$scratch/$name.log
  "$binary" "$corpus" -max_total_time="$seconds" -dict="$here/$dict.dict" -max_len="$maxlen" \
    -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" > "$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  found=$(find "$artifacts" -type f | head -n 1)
  if [ "$rc" -ne 0 ] || [ -n "$found" ] || [ -z "$runs" ]; then
    echo "FAIL $name: exit $rc after ${runs:-?} executions; the log ends:"
    tail -n 40 "$log"
    [ -n "$found" ] && echo "input kept in $found"
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    echo "ok   $name: ${runs:-?} executions in ${seconds} s, ${rate:-?} per second, corpus $(find "$corpus" -maxdepth 1 -type f | wc -l) inputs"
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
