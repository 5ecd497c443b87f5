#!/bin/sh
# Every function that comlink_c.h declares links from an MSVC-ABI program
# (clang for i686-pc-windows-msvc, lld-link, comlink_c.lib) and from a mingw
# one (libcomlink_c.dll.a): the __stdcall argument sizes that each compiler
# derives from the header are the ones the import libraries carry.
# Usage: link_every_function.sh HEADER COMLINK_C_LIB MINGW_IMPLIB CLANG LLD_LINK MINGW_CC WORKDIR
#        [ARCH: i686 (default) or x86_64]
set -eu
header=$1 msvc_lib=$2 mingw_lib=$3 clang=$4 lld_link=$5 cc=$6 work=$7 arch=${8:-i686}
if [ "$arch" = x86_64 ]; then
    seh="" entry=start
else
    seh=/safeseh:no entry=_start@0
fi
mkdir -p "$work"
src=$work/every_function.c
{
    echo '#include "comlink_c.h"'
    echo 'void* every_function[] = {'
    grep -oE '^(COMLINK_C_FN\([^)]*\) *)?comlink_[a-z0-9_]+\(' "$header" \
        | sed -E 's/.*(comlink_[a-z0-9_]+)\($/    (void*)\&\1,/'
    echo '};'
    echo 'int __stdcall start(void) { return every_function[0] != 0; }'
} >"$src"
n=$(grep -c '(void\*)&' "$src")
inc=$(dirname "$header")
"$clang" --target="$arch-pc-windows-msvc" -Wall -Werror -ffreestanding -I"$inc" -c "$src" \
    -o "$work/every_function.obj"
"$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib $seh \
    /out:"$work/every_function_msvc.exe" "$work/every_function.obj" "$msvc_lib"
"$cc" -Wall -Werror -I"$inc" "$src" -o "$work/every_function_mingw.exe" -nostartfiles \
    -e "$entry" "$mingw_lib"
echo "all $n functions link from MSVC-ABI and mingw programs"
