#!/bin/sh
# The shared library exports the five classes' members, their vtables and
# typeinfo, and nothing else.
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt)
bad=$(printf '%s\n' "$syms" | grep -v -E '^(TCom|TSerial|TTcpip|TPipe|TStdio)::|^(vtable|typeinfo|typeinfo name) for (TCom|TSerial|TTcpip|TPipe|TStdio)$' || true)
if [ -n "$bad" ]; then
    echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
for c in TCom TSerial; do
    printf '%s\n' "$syms" | grep -q "^vtable for $c\$" || { echo "missing vtable for $c"; exit 1; }
done
echo "exports ok: $(printf '%s\n' "$syms" | wc -l) symbols"
