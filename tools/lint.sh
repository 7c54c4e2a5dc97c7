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
common="-q --error-exitcode=1 --std=c++20 --enable=warning,performance,portability --inline-suppr -j $jobs
        --suppressions-list=tools/lint/cppcheck.supp"
echo "lint: cppcheck (firmware)"
# shellcheck disable=SC2086
cppcheck $common --platform=unix32 --project=build/firmware/compile_commands.json || status=1
echo "lint: cppcheck (host)"
# shellcheck disable=SC2086
cppcheck $common --library=googletest --project=build/host/compile_commands.json || status=1
echo "lint: cppcheck (fuzz harnesses)"
# shellcheck disable=SC2086
# (not fuzz/selftest: its faults are planted)
cppcheck $common -I sim/src fuzz/fuzz_*.cpp || status=1
# clang-tidy once over the host side, the fuzz harnesses and the bench, with the sanitizer tree's compile
# commands (clang's own, so clang's warnings come with them). The precompiled header is left out of the
# commands: clang-tidy reads each file with what it includes itself, and is quicker so.
echo "lint: clang-tidy (host, fuzz harnesses, bench)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -E 's# -Winvalid-pch -Xclang -include-pch -Xclang [^ ]+ -Xclang -include -Xclang [^ "]+##g' \
    build/asan/compile_commands.json >"$work/compile_commands.json"
# Our sources in the database (not fuzz/selftest: its faults are planted), the largest first, so that the
# last files to finish are short ones and no processor waits long at the end.
sed -n 's/^ *"file": "\(.*\)",*$/\1/p' "$work/compile_commands.json" | sort -u |
    grep -E "^$root/((sim|tests|bench)/|fuzz/fuzz_[a-z_]+\.cpp$)" | xargs ls -S >"$work/files"
[ -s "$work/files" ] || { echo "lint: no sources in build/asan/compile_commands.json" >&2; exit 2; }
if ! xargs -P "$jobs" -n 1 clang-tidy -p "$work" -quiet <"$work/files" >"$work/log" 2>&1; then
    sed 's/\x1b\[[0-9;]*m//g' "$work/log" | grep -E "(warning|error):" | sort -u
    echo "lint: clang-tidy found the above"
    status=1
fi
[ "$status" -eq 0 ] && echo "lint: no finding"
exit "$status"
