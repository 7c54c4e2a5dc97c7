#!/bin/sh
# Configures a CMake tree with Ninja when it is new or its options changed, and builds targets in it,
# quietly: what the compilers say and the commands that fail are printed, progress lines are not.
# usage: tools/build.sh SOURCE_DIR BUILD_DIR TARGETS [CMAKE_OPTION...]
#   TARGETS   comma-separated Ninja targets, "all", or "-" to configure only
#   JOBS      parallel jobs (default: the processors)
#   KESTREL_NEED_TESTS=1   the tree must hold the GoogleTest suites (make test): configured again if an
#             earlier configure found no GoogleTest, and an error if it still finds none
set -eu
[ $# -ge 3 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR TARGETS [CMAKE_OPTION...]" >&2; exit 2; }
src=$1 dir=$2 targets=$3
shift 3
jobs=${JOBS:-$(nproc)}
want="$src $*"
stamp=$dir/kestrel-configure.txt
cache=$dir/CMakeCache.txt

configured() {
    [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] || return 1
    if [ "${KESTREL_NEED_TESTS:-0}" = 1 ] && grep -q '^KESTREL_WITH_TESTS:INTERNAL=OFF$' "$cache"; then
        return 1
    fi
}

if ! configured; then
    # A tree of another generator (older trees were made with Unix Makefiles) is made anew.
    if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
        rm -rf "$dir"
    fi
    mkdir -p "$dir"
    rm -f "$stamp"
    if ! cmake -S "$src" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log" >&2
        echo "build: configuring $dir failed (log $dir/configure.log)" >&2
        exit 1
    fi
    if [ "${KESTREL_NEED_TESTS:-0}" = 1 ] && grep -q '^KESTREL_WITH_TESTS:INTERNAL=OFF$' "$cache"; then
        echo "build: GoogleTest not found for the tests in $dir (tools/ensure-deps.sh test installs it)" >&2
        exit 1
    fi
    printf '%s\n' "$want" >"$stamp"
fi

[ "$targets" = - ] && exit 0
if [ "$targets" = all ]; then set --; else set -- $(echo "$targets" | tr ',' ' '); fi
# Ninja's --quiet leaves out the progress lines but still says when there was nothing to do.
exec 4>&1
status=$( { { rc=0; ninja -C "$dir" --quiet -j "$jobs" "$@" 2>&1 || rc=$?; echo $rc >&3; } |
            grep --line-buffered -v '^ninja: no work to do\.$' >&4; } 3>&1 ) || :   # grep's status, not ninja's
exec 4>&-
exit "$status"
