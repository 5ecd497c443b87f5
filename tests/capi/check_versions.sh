#!/bin/sh
# The version is written once, in comlink.h: comlink_c.h carries the same
# numbers, the Python package's VERSION the same, and the manual page names
# its major and minor.
# Usage: check_versions.sh SOURCE_DIR
set -eu
top=$1
get() { sed -n "s/^#define $1 \\(.*\\)/\\1/p" "$2" | head -1; }
status=0
for m in COMLINK_VERSION_MAJOR COMLINK_VERSION_MINOR COMLINK_VERSION_PATCH COMLINK_VERSION_STRING; do
    a=$(get $m "$top/include/comlink.h") b=$(get $m "$top/capi/comlink_c.h")
    [ -n "$a" ] && [ "$a" = "$b" ] || { echo "$m: comlink.h says '$a', comlink_c.h '$b'"; status=1; }
done
v=$(get COMLINK_VERSION_STRING "$top/include/comlink.h" | tr -d '"')
mm=${v%.*}
for page in cli/comlink.1 man/comlink.3 man/comlink_c.3; do
    grep -q "^\.TH COMLINK.* \"comlink $mm\"" "$top/$page" \
        || { echo "$page does not name version $mm"; status=1; }
done
[ "$(cat "$top/python/VERSION")" = "$v" ] || { echo "python/VERSION is not $v"; status=1; }
[ $status -eq 0 ] && echo "version $v in one place"
exit $status
