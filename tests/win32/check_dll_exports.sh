#!/bin/sh
# The DLL exports exactly the five classes: TCom 2, TSerial 17, TTcpip 17,
# TPipe 15 and TStdio 14 function members, beside their vtables and typeinfo.
# Usage: check_dll_exports.sh DLL [TOOL_PREFIX] (i686-w64-mingw32 by default)
set -eu
dll=$1 tools=${2:-i686-w64-mingw32}
names=$("$tools-objdump" -p "$dll" \
    | awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^[ \t]*\[/ {print $NF; next} t {t = 0}' \
    | "$tools-c++filt" -n)
bad=$(printf '%s\n' "$names" | grep -v -E '^(TCom|TSerial|TTcpip|TPipe|TStdio)::|^(vtable|typeinfo|typeinfo name) for (TCom|TSerial|TTcpip|TPipe|TStdio)$' || true)
if [ -n "$bad" ]; then echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1; fi
status=0
all=0
for pair in TCom:2 TSerial:17 TTcpip:17 TPipe:15 TStdio:14; do
    c=${pair%%:*}; want=${pair#*:}
    # A constructor or destructor has several entry points (complete, base,
    # deleting) with one name: count each member once.
    got=$(printf '%s\n' "$names" | grep "^$c::" | sort -u | wc -l)
    echo "$c: $got members"
    [ "$got" -eq "$want" ] || { echo "  expected $want"; status=1; }
    all=$((all + got))
done
echo "in all: $all"
exit $status
