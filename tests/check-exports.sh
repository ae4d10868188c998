#!/usr/bin/env bash
# Checks that each Quill library's dynamic symbol table defines only its two
# init functions.
set -u
build=$1
status=0
for lib in "$build"/libquill*13.so; do
  name=$(basename "$lib" .so)
  name=${name#lib}
  prefix=$(echo "${name%13}" | sed 's/^./\U&/')
  defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
  expected=$(printf '%s\n' "${prefix}_Init" "${prefix}_SafeInit" | sort)
  if [ "$defined" != "$expected" ]; then
    echo "FAIL $lib exports:"; echo "$defined"; status=1
  else
    echo "ok   $lib exports only ${prefix}_Init and ${prefix}_SafeInit"
  fi
done
ls "$build"/libquill*13.so >/dev/null 2>&1 || { echo "no libraries in $build"; status=1; }
exit $status
