#!/usr/bin/env bash
# Says whether the real DTED tiles the tests use are at hand. In CI (CI or
# QUILL_CI set to anything but 0/false) their absence is a failure; elsewhere
# it is a skip (exit 77) with the reason.
# Usage: check-data.sh DTED_DIR
set -u
dir=${1:?usage: check-data.sh DTED_DIR}
tiles=$(find "$dir" -maxdepth 1 -type f \( -name '*.dt0' -o -name '*.dt1' -o -name '*.dt2' \) 2>/dev/null | sort)
if [ -n "$tiles" ]; then
  echo "ok   real DTED tiles in $dir:"
  echo "$tiles" | sed 's/^/     /'
  exit 0
fi
in_ci() {
  for v in "${QUILL_CI:-}" "${CI:-}"; do
    case $v in ''|0|false|FALSE|no) ;; *) return 0 ;; esac
  done
  return 1
}
if in_ci; then
  echo "FAIL no real DTED tiles in $dir: CI needs ../shared/data/dted beside the checkout (or -DQUILL_DATA_DIR=...)"
  exit 1
fi
echo "SKIP no real DTED tiles in $dir: the tests that read them are skipped (configure with -DQUILL_DATA_DIR=FOLDER holding dted/*.dt1)"
exit 77
