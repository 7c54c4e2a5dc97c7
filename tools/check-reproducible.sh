#!/bin/sh
# Builds the firmware again from a copy of its sources in another folder and compares the images
# byte for byte with the ones in build/firmware: the same sources give the same image.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
# The copy is removed when the images agree and kept, with its path printed, when they do not.
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel_reproducible_XXXXXX")
trap 'status=$?; if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work"; fi' EXIT
cp -r "$root/Core" "$root/Drivers" "$root/firmware" "$root/cmake" "$root/kestrel.ld" "$work/"
cmake -S "$work/firmware" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/cmake/arm-none-eabi.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
for f in kestrel.bin kestrel.hex kestrel.elf main.o; do
    cmp "$root/build/firmware/$f" "$work/build/$f" || { echo "$f differs between two builds"; exit 1; }
done
echo "identical: kestrel.bin kestrel.hex kestrel.elf main.o"
