#!/usr/bin/env bash
# The demo as `make demo` runs it after its build (scripts/demo BUILD_DIR):
# passes when it ends with 0, its first line is the demo's own first heading
# and its last line says what was shown.
#
# check_demo.sh BUILD_DIR --measurement-ends-with 3: the same demo with a
# vyl-measure whose full measurement ends with status 3 (not every task
# finished): the demo says so, goes on to the host's part and ends with 3.
set -uo pipefail
build=$1
expected_status=0
if [ "${2:-}" = --measurement-ends-with ]; then
  expected_status=$3
  work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-check-demo-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/cli" "$work/macos" "$work/platform"
  ln -s "$(cd "$build" && pwd)/testing" "$work/testing"
  ln -s "$(cd "$build" && pwd)/macos/Runner" "$work/macos/Runner"
  ln -s "$(cd "$build" && pwd)/platform/flutter" "$work/platform/flutter"
  printf '#!/bin/sh\n"%s" "$@"\nstatus=$?\ncase "$*" in *--controller*) exit %s ;; esac\nexit $status\n' \
    "$(cd "$build" && pwd)/cli/vyl-measure" "$expected_status" > "$work/cli/vyl-measure"
  chmod +x "$work/cli/vyl-measure"
  build=$work
fi
output=$(bash "$(dirname "$0")/../../scripts/demo" "$build" 2>&1)
status=$?
printf '%s\n' "$output"
[ "$status" -eq "$expected_status" ] || { echo "check_demo: the demo ended with $status, not $expected_status"; exit 1; }
first=$(printf '%s\n' "$output" | head -n 1)
last=$(printf '%s\n' "$output" | tail -n 1)
[[ "$first" == "== "* ]] || { echo "check_demo: the first line is not the demo's: $first"; exit 1; }
[[ "$last" == "Shown: "* ]] || { echo "check_demo: the last line does not say what was shown: $last"; exit 1; }
if [ "$expected_status" -ne 0 ]; then
  grep -q "^  vyl-measure ended with status $expected_status" <<<"$output" ||
    { echo "check_demo: the demo does not say how vyl-measure ended"; exit 1; }
  grep -q "^== The application host" <<<"$output" || { echo "check_demo: the host's part did not run"; exit 1; }
  [[ "$last" == *"ended with status $expected_status"* ]] ||
    { echo "check_demo: the last line does not say the measurement ended with $expected_status: $last"; exit 1; }
fi
exit 0
