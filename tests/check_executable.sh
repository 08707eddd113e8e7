#!/usr/bin/env bash
# What the Windows program must be, read off the built file: a 64-bit GUI
# program with no resources, importing only DLLs every Windows has, built for
# ASLR and DEP, and small.
set -uo pipefail
exe=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
max_bytes=20480
# shellcheck source=SCRIPTDIR/expect.sh
source "$(dirname "$0")/expect.sh"

headers=$("$objdump" -p "$exe") || { echo "FAILED: $exe is not a PE file"; exit 1; }
sections=$("$objdump" -h "$exe")

expect "PE32+ for x86-64" grep -q 'Magic[[:space:]]*020b' <<<"$headers"
expect "GUI subsystem" grep -q 'Subsystem[[:space:]]*00000002' <<<"$headers"
# ASLR with 64-bit entropy and DEP: DYNAMIC_BASE 0x40, HIGH_ENTROPY_VA 0x20, NX_COMPAT 0x100.
dll_characteristics=$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$headers")
has_characteristic() { (( (16#${dll_characteristics:-0} & $1) == $1 )); }
expect "ASLR: DYNAMIC_BASE" has_characteristic 0x40
expect "ASLR: HIGH_ENTROPY_VA" has_characteristic 0x20
expect "DEP: NX_COMPAT" has_characteristic 0x100
expect "no resource section" bash -c '! grep -qw .rsrc <<<"$1"' _ "$sections"
expect "empty resource directory" grep -Eq 'Entry 2 0+ 0+ Resource Directory' <<<"$headers"

allowed='^(kernel32|user32|shell32|ole32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]')
echo "imports: ${imports//$'\n'/ }"
expect "imports only system DLLs" bash -c 'while read -r dll; do [[ $dll =~ $1 ]] || { echo "  not allowed: $dll"; exit 1; }; done <<<"$2"' _ "$allowed" "$imports"

size=$(stat -c %s "$exe")
echo "size: $size bytes (at most $max_bytes)"
expect "at most $max_bytes bytes" test "$size" -le "$max_bytes"

expect_summary
