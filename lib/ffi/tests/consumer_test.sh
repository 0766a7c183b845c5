#!/bin/bash
# What a user of the flat library gets, in one of two places:
#   installed   `cmake --install` into a temporary prefix: the two programs in
#               bin/ (vyl-measure finding the flat library beside them), the
#               library stripped, a pkg-config file without a run path and a
#               CMake package;
#   build-tree  the pkg-config file and the CMake package that the build tree
#               itself holds (lib/ffi), for a program built before any install.
# Either way the pkg-config file has the project's version, and the header and
# the library where it says; installed_client.c is built through pkg-config
# (once more with a run path of its own) and through find_package, and each
# build runs one speed test against a measurement-peer this script starts.
# Removes only the directory it made and stops only the peer it started.
set -euo pipefail
mode=$1 build_dir=$2 source=$3 peer=$4 cc=$5 version=$6 sanitize=${7:-}
extra=()
case "$sanitize" in
    address) extra=(-fsanitize=address,undefined) ;;
    thread) extra=(-fsanitize=thread) ;;
esac
work=$(mktemp -d /tmp/zept-consumer-XXXXXX)
peer_pid=
cleanup() {
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    rm -rf -- "$work"
}
trap cleanup EXIT
fail() { echo "$mode: $*" >&2; exit 1; }

case "$mode" in
installed)
    prefix=$work/prefix
    cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"

    # The programs.
    [ -x "$prefix/bin/vyl-measure" ] || fail "no bin/vyl-measure"
    [ -x "$prefix/bin/zept-speedtest" ] || fail "no bin/zept-speedtest"
    shown=$("$prefix/bin/vyl-measure" --version)
    [ "$shown" = "vyl-measure $version" ] || fail "vyl-measure --version printed '$shown'"
    flat=$(ldd "$prefix/bin/vyl-measure" | sed -n 's/^\s*libzept_client\.so\.[0-9]* => \(\S*\).*/\1/p')
    [ -n "$flat" ] || fail "vyl-measure does not find libzept_client: $(ldd "$prefix/bin/vyl-measure")"
    case "$(realpath "$flat")" in
        "$(realpath "$prefix")"/*) ;;
        *) fail "vyl-measure takes libzept_client from $flat, not from the prefix" ;;
    esac

    # The library, stripped.
    library=$(find "$prefix" -name 'libzept_client.so.*.*' -type f | head -1)
    [ -n "$library" ] || fail "no libzept_client.so in the prefix"
    sections=$(readelf -S -W "$library")
    if grep -Eq '\.debug_|\.symtab' <<< "$sections"; then fail "$library is not stripped"; fi

    pc=$(find "$prefix" -name zept_client.pc | head -1)
    package_dir=$(dirname "$(find "$prefix" -name zept_clientConfig.cmake | head -1)")
    ;;
build-tree)
    pc=$build_dir/lib/ffi/zept_client.pc
    package_dir=$build_dir/lib/ffi
    [ -f "$package_dir/zept_clientConfig.cmake" ] || fail "no zept_clientConfig.cmake in $package_dir"
    ;;
*)
    fail "the mode is installed or build-tree"
    ;;
esac

# The pkg-config file.
[ -f "$pc" ] || fail "no zept_client.pc"
pc_dir=$(dirname "$pc")
pkg() { PKG_CONFIG_PATH="$pc_dir" pkg-config "$@" zept_client; }
libs=$(pkg --libs)
case "$libs" in *rpath*) fail "pkg-config --libs gives a run path: $libs" ;; esac
pc_version=$(pkg --modversion)
[ "$pc_version" = "$version" ] || fail "pkg-config gives version $pc_version, the project is $version"
libdir=$(pkg --variable=libdir)
includedir=$(pkg --variable=includedir)
[ -f "$includedir/zept_client.h" ] || fail "pkg-config's includedir $includedir holds no zept_client.h"
[ -e "$libdir/libzept_client.so" ] || fail "pkg-config's libdir $libdir holds no libzept_client.so"
# pkg-config hands its paths on as they stand, into flags and run paths: each one clean.
for path in "$libdir" "$includedir" "$(pkg --variable=prefix)"; do
    [ "$path" = "$(realpath -m -s "$path")" ] || fail "pkg-config gives the path $path, not a clean one"
done
flags=$(pkg --cflags --libs)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "${extra[@]}" -o "$work/pkg_config_client" "$source" $flags
# The README's way to a run path of the caller's own.
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "${extra[@]}" -o "$work/rpath_client" "$source" $flags -Wl,-rpath,"$libdir"
runpath=$(readelf -d "$work/rpath_client" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "$libdir" ] || fail "the program linked with pkg-config's libdir has the run path '$runpath'"

# The CMake package.
mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(zept_client $version EXACT REQUIRED)
add_executable(cmake_client "$source")
target_compile_options(cmake_client PRIVATE -std=c11 -Wall -Wextra -Werror ${extra[*]})
target_link_options(cmake_client PRIVATE ${extra[*]})
target_link_libraries(cmake_client PRIVATE zept_client::zept_client)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_C_COMPILER="$cc" -Dzept_client_DIR="$package_dir" \
    > "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(zept_client) failed"; }
cmake --build "$work/consumer/build" >> "$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the CMake consumer does not build"; }

# --background returns once the peer listens (its ports written), or with its status when it
# could not start.
"$peer" --background --port-file "$work/ports" --secret consumer-test-secret --chunk-size 8192 \
    > "$work/peer.log" 2>&1 || { cat "$work/peer.log"; fail "measurement-peer did not start"; }
peer_pid=$(sed -n 's/.*serving in the background as process \([0-9]*\).*/\1/p' "$work/peer.log")
tcp=$(sed -n 's/.*"tcp": *\([0-9]*\).*/\1/p' "$work/ports")
udp=$(sed -n 's/.*"udp": *\([0-9]*\).*/\1/p' "$work/ports")
check_result() {
    for part in rtt_tcp rtt_udp dl ul; do
        grep -q "\"$part\":" "$1" || fail "no $part in the result of $2"
    done
}
# Without a run path from pkg-config the program is told where the library is;
# the CMake build gives its program the library's folder as run path.
LD_LIBRARY_PATH=$libdir timeout 60 "$work/pkg_config_client" 127.0.0.1 "$tcp" "$udp" consumer-test-secret \
    > "$work/pkg_config.json"
check_result "$work/pkg_config.json" "the pkg-config build"
env -u LD_LIBRARY_PATH timeout 60 "$work/rpath_client" 127.0.0.1 "$tcp" "$udp" consumer-test-secret > "$work/rpath.json"
check_result "$work/rpath.json" "the pkg-config build with its own run path"
env -u LD_LIBRARY_PATH timeout 60 "$work/consumer/build/cmake_client" 127.0.0.1 "$tcp" "$udp" consumer-test-secret \
    > "$work/cmake.json"
check_result "$work/cmake.json" "the CMake build"
echo "$mode: pkg-config file and CMake package pass, each build ran a speed test"
