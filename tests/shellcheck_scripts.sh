#!/usr/bin/env bash
# Every script named passes shellcheck at its warning level, and each
# exemption it takes gives its reason on its line: a directive line with
# disable= ends with "  # " and the reason. Each finding names its file and
# line.
#
#   tests/shellcheck_scripts.sh SCRIPT...   (SHELLCHECK: the program, if not shellcheck)
set -uo pipefail
status=0
"${SHELLCHECK:-shellcheck}" --severity=warning --format=gcc "$@" || status=1
awk '/^[[:space:]]*#[[:space:]]*shellcheck[[:space:]].*disable=/ && !/disable=[^[:space:]]+.*  # +[^[:space:]]/ {
    print FILENAME ":" FNR ": a shellcheck exemption without its reason on its line (disable=...  # why)"
    found = 1
  }
  END { exit found }' "$@" || status=1
exit "$status"
