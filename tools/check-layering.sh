#!/bin/sh
# The virtual board's include rules. The folders of sim/src form layers, lowest first; a folder may include
# its own headers and those of the layers below it, never one above (nor one beside it on its own layer).
# Only the Unicorn engine includes Unicorn. Lists every include that breaks a rule and fails.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/sim/src" || exit 2
# Layer of each folder; a folder missing here is itself a failure.
layers="util:0 core:1 image:2 periph:3 chip:4 board:5 trace:6 run:7 debug:8 serve:8 cli:9"
level() {
    for l in $layers; do
        [ "${l%%:*}" = "$1" ] && { echo "${l#*:}"; return; }
    done
    echo ""
}
fail=0
for dir in */; do
    dir=${dir%/}
    own=$(level "$dir")
    if [ -z "$own" ]; then
        echo "sim/src/$dir: no layer in tools/check-layering.sh"
        fail=1
        continue
    fi
    bad=$(grep -rnE '#include *"[a-z_]+/' "$dir" | while IFS= read -r hit; do
        target=$(echo "$hit" | sed 's/.*#include *"//; s|/.*||')
        [ "$target" = "$dir" ] && continue
        t=$(level "$target")
        if [ -z "$t" ] || [ "$t" -ge "$own" ]; then echo "sim/src/$hit"; fi
    done)
    if [ -n "$bad" ]; then
        echo "sim/src/$dir (layer $own) includes a folder at its layer or above:"
        echo "$bad" | sed 's/^/  /'
        fail=1
    fi
done
cd "$root" || exit 2
unicorn=$(grep -rnE '#include *[<"]unicorn/' sim tests bench | grep -v '^sim/src/core/unicorn_cpu\.cpp:')
if [ -n "$unicorn" ]; then
    echo "Unicorn included outside the Unicorn engine:"
    echo "$unicorn" | sed 's/^/  /'
    fail=1
fi
[ "$fail" = 0 ] && echo "include rules hold"
exit "$fail"
