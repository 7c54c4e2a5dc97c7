#!/bin/sh
# Static analysis of our own code, with the configuration in the repository: cppcheck over the firmware
# and the host side (tools/lint/cppcheck.supp), clang-tidy over the host side (.clang-tidy files).
# Needs the compile databases of the firmware, host and sanitizer trees (make lint configures them).
# Any finding fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
for db in build/firmware build/host build/asan; do
    [ -f "$db/compile_commands.json" ] || { echo "lint: no $db/compile_commands.json (make lint configures it)" >&2; exit 2; }
done
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The compile commands as the two tools read them (tools/lint/databases.py): the release tree's file by file
# for cppcheck; the sanitizer tree's file by file, with the release tree's units of the board's library and
# of its tests, for clang-tidy.
python3 tools/lint/databases.py "$root" "$work" || { echo "lint: cannot read the compile commands" >&2; exit 2; }
common="-q --error-exitcode=1 --std=c++20 --enable=warning,performance,portability --inline-suppr -j $jobs
        --suppressions-list=tools/lint/cppcheck.supp"
echo "lint: cppcheck (firmware)"
# shellcheck disable=SC2086
cppcheck $common --platform=unix32 --project=build/firmware/compile_commands.json || status=1
echo "lint: cppcheck (host)"
# shellcheck disable=SC2086
cppcheck $common --library=googletest --project="$work/host.json" || status=1
echo "lint: cppcheck (fuzz harnesses)"
# shellcheck disable=SC2086
# (not fuzz/selftest: its faults are planted)
cppcheck $common -I sim/src fuzz/fuzz_*.cpp || status=1
# clang-tidy once over the host side, the fuzz harnesses and the bench, with the sanitizer tree's compile
# commands (clang's own, so clang's warnings come with them). The precompiled header is left out of the
# commands: clang-tidy reads each file with what it includes itself, and is quicker so.
# Most of clang-tidy's time goes to walking the standard, library and GoogleTest headers each file includes.
# So the board's library (sim/src) and its tests are read in the release tree's units (its unity build), with
# every check but the path-sensitive analyzer; the analyzer, which looks only at the functions of the file it
# is given, then reads each of those files alone where its folder's configuration keeps it. The files outside
# the units (the harnesses, the bench, the programs' mains) are read file by file.
echo "lint: clang-tidy (host, fuzz harnesses, bench)"
[ -s "$work/files" ] || { echo "lint: no sources in build/asan/compile_commands.json" >&2; exit 2; }
# The files of the units whose folder keeps the analyzer, for it alone.
: >"$work/analyzer"
while read -r f; do
    if clang-tidy -p "$work" --list-checks "$f" 2>/dev/null | grep -q 'clang-analyzer-'; then echo "$f" >>"$work/analyzer"; fi
done <"$work/in_units"
# One list of jobs, the largest first, so that the last to finish are short ones and no processor waits
# long at the end: a unit (checks but the analyzer), a file (its configuration's checks), a file of a unit
# (the analyzer alone).
LINT_NOT_ANALYZER="-bugprone-*,-performance-*,-portability-*,-misc-*,-modernize-*,-readability-*"
export LINT_NOT_ANALYZER
{
    sed 's/^/unit /' "$work/units"
    xargs ls -S <"$work/files" | sed 's/^/file /'
    xargs -r ls -S <"$work/analyzer" | sed 's/^/analyzer /'
} >"$work/jobs"
# shellcheck disable=SC2016
if ! xargs -P "$jobs" -L 1 sh -c '
    case $1 in
    unit) exec clang-tidy -p "$0" -quiet --checks=-clang-analyzer-*,-bugprone-suspicious-include "$2" ;;
    file) exec clang-tidy -p "$0" -quiet "$2" ;;
    analyzer) exec clang-tidy -p "$0" -quiet --checks="$LINT_NOT_ANALYZER" "$2" ;;
    esac' "$work" <"$work/jobs" >"$work/log" 2>&1; then
    sed 's/\x1b\[[0-9;]*m//g' "$work/log" | grep -E "(warning|error):" | sort -u
    echo "lint: clang-tidy found the above"
    status=1
fi
[ "$status" -eq 0 ] && echo "lint: no finding"
exit "$status"
