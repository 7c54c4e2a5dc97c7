#!/bin/sh
# make test's stages, one after the other, each timed; a table of the times at the end, also when a stage
# failed (the exit status is then 1). A stage that fails before the first suite (packages, builds) ends the
# run, since what follows needs it; a suite or lint that fails does not keep the others from running.
# usage: tools/stages.sh MAKE NAME=TARGET...   (each stage is `MAKE TARGET`; JOBS as for make)
set -u
[ $# -ge 2 ] || { echo "usage: $0 MAKE NAME=TARGET..." >&2; exit 2; }
make=$1
shift
# The builds of make test need the GoogleTest suites (tools/build.sh).
KESTREL_NEED_TESTS=1
export KESTREL_NEED_TESTS

now() { date +%s.%N; }
table=$(mktemp)
trap 'rm -f "$table"' EXIT
passed=0 failed=0 skipped=0 stop=0
start_all=$(now)
for stage in "$@"; do
    name=${stage%%=*} target=${stage#*=}
    if [ "$stop" = 1 ]; then
        printf '%s\t-\tnot run\n' "$name" >>"$table"
        skipped=$((skipped + 1))
        continue
    fi
    echo "== $name"
    t0=$(now)
    if $make --no-print-directory "$target"; then result=ok; passed=$((passed + 1)); else result=FAILED; failed=$((failed + 1)); fi
    t1=$(now)
    printf '%s\t%s\t%s\n' "$name" "$(echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}')" "$result" >>"$table"
    case "$target" in suite-*|lint) ;; *) [ "$result" = ok ] || stop=1 ;; esac
done
total=$(echo "$start_all $(now)" | awk '{printf "%.1f", $2 - $1}')
echo
echo "make test, stage times (JOBS=${JOBS:-?}):"
awk -F '\t' '{ if ($2 == "-") printf "  %-16s %8s    %s\n", $1, "", $3; else printf "  %-16s %7s s  %s\n", $1, $2, $3 }' "$table"
printf '  %-16s %7s s\n' total "$total"
if [ "$skipped" -gt 0 ]; then
    echo "stages: $passed passed, $failed failed, $skipped skipped"
else
    echo "stages: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
