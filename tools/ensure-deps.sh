#!/bin/sh
# Installs the Debian packages a task needs, only when one is missing.
#   ensure-deps.sh run    what building the image and running it on the virtual board needs
#   ensure-deps.sh test   that, and what the tests need besides
#   ensure-deps.sh bench  what building and running needs, and valgrind (the benchmarks count host instructions)
set -e
build="cmake ninja-build make g++ pkg-config gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-dev libunicorn-dev nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev libelf-dev libdw-dev libcapstone-dev libre2-dev"
test="libgtest-dev python3 python3-jsonschema chromium chromium-driver python3-selenium sigrok-cli clang libclang-rt-14-dev cppcheck clang-tidy gdb-multiarch lldb lcov python3-junitparser"
case "${1:-test}" in
    run) pkgs="$build" ;;
    test) pkgs="$build $test" ;;
    bench) pkgs="$build valgrind" ;;
    *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
