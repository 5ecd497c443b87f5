#!/bin/sh
# The C library exports exactly the functions that comlink_c.h declares, by
# their plain names (no @N decoration on Windows, no C++ names anywhere).
# Usage: check_c_exports.sh HEADER LIBRARY [OBJDUMP]  (OBJDUMP: a PE DLL)
set -eu
header=$1 lib=$2 objdump=${3:-}
want=$(grep -oE '^(COMLINK_C_FN\([^)]*\) *)?comlink_[a-z0-9_]+\(' "$header" \
    | sed -E 's/.*(comlink_[a-z0-9_]+)\($/\1/' | sort)
if [ -n "$objdump" ]; then
    got=$("$objdump" -p "$lib" \
        | awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^[ \t]*\[/ {print $NF; next} t {t = 0}' \
        | sort)
else
    # The version node (type A) is no function; names carry their version.
    got=$(nm -D --defined-only "$lib" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort)
fi
if [ "$want" != "$got" ]; then
    echo "declared but not exported / exported but not declared:"
    printf '%s\n' "$want" >"${TMPDIR:-/tmp}/c-exports-want.$$"
    printf '%s\n' "$got" | diff "${TMPDIR:-/tmp}/c-exports-want.$$" - || true
    rm -f "${TMPDIR:-/tmp}/c-exports-want.$$"
    exit 1
fi
echo "C exports ok: $(printf '%s\n' "$got" | wc -l) functions"
