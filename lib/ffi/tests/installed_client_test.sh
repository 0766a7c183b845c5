#!/bin/bash
# Installs the library into a temporary prefix with `cmake --install`, builds
# installed_client.c against it through pkg-config, starts measurement-peer and
# runs one speed test with the program. Removes only the directory it made and
# stops only the peer it started.
set -euo pipefail
build_dir=$1 source=$2 peer=$3 cc=$4 sanitize=${5:-}
extra=()
case "$sanitize" in
    address) extra=(-fsanitize=address,undefined) ;;
    thread) extra=(-fsanitize=thread) ;;
esac
work=$(mktemp -d /tmp/zept-installed-XXXXXX)
peer_pid=
cleanup() {
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    rm -rf -- "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
pc_dir=$(dirname "$(find "$work/prefix" -name zept_client.pc | head -1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs zept_client)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "${extra[@]}" -o "$work/installed_client" "$source" $flags

"$peer" --port-file "$work/ports" --secret installed-test-secret --chunk-size 8192 > "$work/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
tcp=$(sed -n 's/.*"tcp": *\([0-9]*\).*/\1/p' "$work/ports")
udp=$(sed -n 's/.*"udp": *\([0-9]*\).*/\1/p' "$work/ports")
# The program finds the library through the run path pkg-config gave it.
timeout 60 "$work/installed_client" 127.0.0.1 "$tcp" "$udp" installed-test-secret > "$work/result.json"
for part in rtt_tcp rtt_udp dl ul; do
    grep -q "\"$part\":" "$work/result.json" || { echo "no $part in the result"; exit 1; }
done
echo "installed library: speed test passed"
