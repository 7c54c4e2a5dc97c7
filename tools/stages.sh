#!/bin/sh
# make test's stages, one after the other, each timed (wall-clock and processor time); a table of the times
# at the end, also when a stage failed (the exit status is then 1). A failed package, configure or build
# stage ends the run, since what follows needs it; a suite (target suite-*) or lint that fails does not keep
# the others from running.
# A stage given as NAME=&TARGET runs in the background from that point on, beside the stages after it, which
# leave processors idle at times (tests that wait on a debugger, a browser or the wall clock): its output and
# its row come at the end, the time there being how long the run waited for it after the last stage.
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
cpu_file=$(mktemp)
bg_log=$(mktemp)
trap 'rm -f "$table" "$cpu_file" "$bg_log" "$bg_log.rc" "$bg_log.times"' EXIT
bg_pid= bg_name= bg_t0= bg_after=
# Processor seconds (user and system) of the stages' processes so far, from this shell's `times` (which
# must run in this shell, not in a subshell): sets $cpu.
take_cpu() {
    times >"$cpu_file"
    cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= NF; ++i) { split($i, a, "m"); n += a[1] * 60 + a[2] }
                         printf "%.1f", n }' "$cpu_file")
}
passed=0 failed=0 skipped=0 stop=0
start_all=$(now)
for stage in "$@"; do
    name=${stage%%=*} target=${stage#*=}
    if [ "$stop" = 1 ]; then
        printf '%s\t-\t-\tnot run\n' "$name" >>"$table"
        skipped=$((skipped + 1))
        continue
    fi
    case "$target" in
    '&'*)
        target=${target#&}
        echo "== $name (in the background beside the stages after it; its output comes at the end)"
        bg_name=$name bg_t0=$(now) bg_after=${prev:-the start}
        # Not a child of this shell (which would count its processor time in whichever stage runs when it
        # ends): it notes its own processor time and status in files.
        ( ( $make --no-print-directory "$target" >"$bg_log" 2>&1
            rc=$?
            times >"$bg_log.times"
            echo "$rc" >"$bg_log.part" && mv "$bg_log.part" "$bg_log.rc" ) & )
        bg_pid=started
        continue ;;
    esac
    prev=$name
    echo "== $name"
    take_cpu
    c0=$cpu
    t0=$(now)
    if $make --no-print-directory "$target"; then result=ok; passed=$((passed + 1)); else result=FAILED; failed=$((failed + 1)); fi
    t1=$(now)
    take_cpu
    c1=$cpu
    printf '%s\t%s\t%s\t%s\n' "$name" "$(echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}')" \
        "$(echo "$c0 $c1" | awk '{printf "%.1f", $2 - $1}')" "$result" >>"$table"
    case "$target" in suite-*|lint) ;; *) [ "$result" = ok ] || stop=1 ;; esac
done
if [ -n "$bg_pid" ]; then
    echo "== $bg_name (waiting for it)"
    t0=$(now)
    while [ ! -f "$bg_log.rc" ]; do sleep 0.2; done
    t1=$(now)
    cat "$bg_log"
    if [ "$(cat "$bg_log.rc")" = 0 ]; then result=ok; passed=$((passed + 1)); else result=FAILED; failed=$((failed + 1)); fi
    bg_cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= NF; ++i) { split($i, a, "m"); n += a[1] * 60 + a[2] }
                            printf "%.1f", n }' "$bg_log.times")
    printf '%s\t%s\t%s\t%s\t(%s s in all, beside the stages after %s)\n' "$bg_name" "$(echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}')" \
        "$bg_cpu" "$result" "$(echo "$bg_t0 $t1" | awk '{printf "%.1f", $2 - $1}')" "$bg_after" >>"$table"
fi
total=$(echo "$start_all $(now)" | awk '{printf "%.1f", $2 - $1}')
echo
echo "make test, stage times (JOBS=${JOBS:-?}; processor time is user and system of all the stage's processes):"
printf '  %-16s %9s %11s\n' stage time processor
awk -F '\t' '{ if ($2 == "-") printf "  %-16s %9s %11s  %s\n", $1, "", "", $4;
               else printf "  %-16s %7s s %9s s  %-6s %s\n", $1, $2, $3, $4, $5 }' "$table"
take_cpu
[ -n "${bg_cpu:-}" ] && cpu=$(echo "$cpu $bg_cpu" | awk '{printf "%.1f", $1 + $2}')
printf '  %-16s %7s s %9s s\n' total "$total" "$cpu"
if [ "$skipped" -gt 0 ]; then
    echo "stages: $passed passed, $failed failed, $skipped skipped"
else
    echo "stages: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
