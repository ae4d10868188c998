#!/usr/bin/env bash
# Checks that each Quill library's dynamic symbol table defines only its two
# init functions, that all three libraries carry the version's digits (and,
# built for Tcl 9, its file-name prefix tcl9), and that the base library
# holds none of the frame's code, which it does not use.
# Usage: check-exports.sh BUILD_DIR VERSION_DIGITS [FILE_PREFIX]   (13 for version 1.3)
set -u
build=$1
digits=${2:?usage: check-exports.sh BUILD_DIR VERSION_DIGITS [FILE_PREFIX]}
fileprefix=${3:-}
status=0
for name in quillbase quillraw quilldted; do
  lib=$build/lib$fileprefix$name$digits.so
  if [ ! -f "$lib" ]; then
    echo "FAIL no library $lib"; status=1; continue
  fi
  prefix=$(echo "$name" | sed 's/^./\U&/')
  defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
  expected=$(printf '%s\n' "${prefix}_Init" "${prefix}_SafeInit" | sort)
  if [ "$defined" != "$expected" ]; then
    echo "FAIL $lib exports:"; echo "$defined"; status=1
  else
    echo "ok   $lib exports only ${prefix}_Init and ${prefix}_SafeInit"
  fi
done
base=$build/lib${fileprefix}quillbase$digits.so
if [ -f "$base" ]; then
  frame=$(nm -C "$base" | grep -E ' (ClipRegion|SourceRead|ExpandPhoto|ParseFormatOptions|AppendFormatted)\(')
  if [ -n "$frame" ]; then
    echo "FAIL $base carries the frame's code:"; echo "$frame"; status=1
  else
    echo "ok   $base carries none of the frame's code"
  fi
fi
exit $status
