#!/bin/sh
# Builds and runs a C++ client of comlink and a C client of comlink_c against
# an installed tree, with nothing but what pkg-config says about it.
# Usage: pkg_config_build.sh PREFIX LIBDIR OUTDIR [EXTRA_FLAGS]
set -eu
prefix=$1 libdir=$2 out=$3 extra=${4:-}
here=$(dirname "$0")
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
mkdir -p "$out"
for pc in comlink comlink_c; do
    dir=$(pkg-config --variable=libdir "$pc")
    [ "$(cd "$dir" && pwd -P)" = "$(cd "$prefix/$libdir" && pwd -P)" ] || {
        echo "$pc.pc points at $dir, not at the prefix $prefix"; exit 1; }
done
# shellcheck disable=SC2046,SC2086
${CXX:-c++} $extra "$here/consumer.cpp" -o "$out/pc_consumer" $(pkg-config --cflags --libs comlink)
# shellcheck disable=SC2046,SC2086
${CC:-cc} $extra "$here/consumer.c" -o "$out/pc_consumer_c" $(pkg-config --cflags --libs comlink_c)
LD_LIBRARY_PATH="$prefix/$libdir" "$out/pc_consumer"
LD_LIBRARY_PATH="$prefix/$libdir" "$out/pc_consumer_c"
echo "pkg-config clients ok"
