#!/usr/bin/env bash
# The demo as `make demo` runs it after its build (scripts/demo BUILD_DIR):
# passes when it ends with 0, its first line is the demo's own first heading
# and its last line says what was shown.
set -uo pipefail
output=$(bash "$(dirname "$0")/../../scripts/demo" "$1" 2>&1)
status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || { echo "check_demo: the demo ended with $status"; exit 1; }
first=$(printf '%s\n' "$output" | head -n 1)
last=$(printf '%s\n' "$output" | tail -n 1)
[[ "$first" == "== "* ]] || { echo "check_demo: the first line is not the demo's: $first"; exit 1; }
[[ "$last" == "Shown: "* ]] || { echo "check_demo: the last line does not say what was shown: $last"; exit 1; }
